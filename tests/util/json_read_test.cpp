// The strict reader: every message it gives, with its position, and the
// values it reads back.
#include "util/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "json_fixture/records.h"

namespace kibrax {
namespace {

using namespace json_fixture;

// Boils a read down to one text, "ok" or the error message, so that accepted and refused inputs
// can share a table. The value read is thrown away: an "ok" row shows that the input was accepted,
// not what came out of it.
template <class T>
std::string outcome(std::string_view text) {
    Result<T> r = json::read<T>(text);
    return r.has_value() ? "ok" : r.error().message();
}

// Picks the template argument at run time, as the tables hold the type by name. A record type used
// in a new row needs its own line here.
std::string outcome_of(std::string_view type, std::string_view text) {
    if (type == "Journal") return outcome<Journal>(text);
    if (type == "Plan") return outcome<Plan>(text);
    if (type == "Profile") return outcome<Profile>(text);
    if (type == "Any") return outcome<json::Any>(text);
    // A misspelt type name comes back as a text that matches no expected message, so the row fails
    // instead of being passed over.
    return "unknown type in the table";
}

// One table row. The pointers and the view own nothing, so whatever a row refers to has to outlive
// the table. The message is "ok" for inputs that are accepted.
struct MessageCase {
    const char* type;
    const char* what;
    std::string_view input;
    const char* message;
};

// Input text -> the reader's exact message; the column is the byte column of
// the last byte read when the fault was found.
TEST(JsonReadMessages, Golden) {
    // The column tells when a fault is noticed. A wrong type shows at the end of a number or text
    // but at the opening bracket of a list: {"schema":[1]} fails at column 11. An absent member is
    // noticed at the closing brace, column 42 in the second row, where engine is named because
    // json_record lists it before the other absent ones. A duplicate is noticed at the end of the
    // repeated key, column 35 in the third row, before its value is read.
    const MessageCase cases[] = {
        {"Journal", "missing last field", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[]}", "missing field `skipped` at line 1 column 84"},
        {"Journal", "first missing in declared order", "{\"skipped\":[],\"dry_run\":true,\"schema\":\"s\"}", "missing field `engine` at line 1 column 42"},
        {"Journal", "duplicate field", "{\"schema\":\"s\",\"engine\":\"e\",\"schema\":\"t\"}", "duplicate field `schema` at line 1 column 35"},
        {"Journal", "dry_run as a string", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":\"no\"}", "invalid type: string \"no\", expected a boolean at line 1 column 71"},
        {"Journal", "created_unix negative", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 44"},
        {"Journal", "created_unix fraction", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":1.5}", "invalid type: floating point `1.5`, expected u64 at line 1 column 45"},
        {"Journal", "created_unix exponent", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":1e3}", "invalid type: floating point `1000.0`, expected u64 at line 1 column 45"},
        {"Journal", "created_unix past u64", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":18446744073709551616}", "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 62"},
        {"Journal", "schema null", "{\"schema\":null}", "invalid type: null, expected a string at line 1 column 14"},
        {"Journal", "steps not a list", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":{}}", "invalid type: map, expected a sequence at line 1 column 82"},
        {"Journal", "not a record", "\"journal\"", "invalid type: string \"journal\", expected struct Journal at line 1 column 9"},
        {"Journal", "array form too short", "[\"s\",\"e\",7,\"b\",false,[]]", "invalid length 6, expected struct Journal with 7 elements at line 1 column 24"},
        {"Journal", "array form too long", "[\"s\",\"e\",7,\"b\",false,[],[],\"x\"]", "trailing characters at line 1 column 30"},
        {"Journal", "trailing value", "{\"schema\":\"kibrax/journal/1\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[],\"skipped\":[]} {}", "trailing characters at line 1 column 114"},
        {"Journal", "step without action", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[{\"path\":\"p\"}],\"skipped\":[]}", "missing field `action` at line 1 column 94"},
        {"Journal", "step action twice", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[{\"action\":\"DirCreated\",\"path\":\"p\",\"action\":\"DirCreated\"}],\"skipped\":[]}", "duplicate field `action` at line 1 column 124"},
        {"Journal", "step unknown action", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[{\"path\":\"p\",\"action\":\"dircreated\"}],\"skipped\":[]}", "unknown variant `dircreated`, expected one of `FileWritten`, `DirCreated`, `RegValueSet`, `RegKeyCreated` at line 1 column 115"},
        {"Journal", "step action not a text", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[{\"action\":3}],\"skipped\":[]}", "invalid type: integer `3`, expected variant identifier at line 1 column 93"},
        {"Journal", "step not an object", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[true],\"skipped\":[]}", "invalid type: boolean `true`, expected internally tagged enum Step at line 1 column 86"},
        {"Journal", "step body missing field", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[{\"action\":\"FileWritten\",\"path\":\"p\"}],\"skipped\":[]}", "missing field `created` at line 1 column 117"},
        {"Journal", "step body duplicate", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[{\"action\":\"DirCreated\",\"path\":\"p\",\"path\":\"q\"}],\"skipped\":[]}", "duplicate field `path` at line 1 column 122"},
        {"Journal", "step view null", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[{\"action\":\"RegKeyCreated\",\"hive\":\"HKCU\",\"path\":\"p\",\"view\":null}],\"skipped\":[]}", "invalid type: null, expected a string at line 1 column 144"},
        {"Journal", "previous of one element", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[{\"action\":\"RegValueSet\",\"hive\":\"HKCU\",\"path\":\"p\",\"name\":\"n\",\"previous\":[4]}],\"skipped\":[]}", "invalid length 1, expected a tuple of size 2 at line 1 column 156"},
        {"Journal", "previous of three elements", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[{\"action\":\"RegValueSet\",\"hive\":\"HKCU\",\"path\":\"p\",\"name\":\"n\",\"previous\":[4,\"00\",1]}],\"skipped\":[]}", "trailing characters at line 1 column 162"},
        {"Journal", "previous type past u32", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[{\"action\":\"RegValueSet\",\"hive\":\"HKCU\",\"path\":\"p\",\"name\":\"n\",\"previous\":[4294967296,\"00\"]}],\"skipped\":[]}", "invalid value: integer `4294967296`, expected u32 at line 1 column 164"},
        {"Journal", "previous not an array", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[{\"action\":\"RegValueSet\",\"hive\":\"HKCU\",\"path\":\"p\",\"name\":\"n\",\"previous\":\"00\"}],\"skipped\":[]}", "invalid type: string \"00\", expected a tuple of size 2 at line 1 column 157"},
        {"Journal", "step array form empty", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[[]],\"skipped\":[]}", "invalid length 0, expected internally tagged enum Step at line 1 column 84"},
        {"Journal", "step array form short", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[[\"FileWritten\",\"p\"]],\"skipped\":[]}", "invalid length 1, expected struct variant Step::FileWritten with 2 elements at line 1 column 101"},
        {"Journal", "step array form one element word", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[[\"DirCreated\"]],\"skipped\":[]}", "invalid length 0, expected struct variant Step::DirCreated with 1 element at line 1 column 96"},
        {"Journal", "step array form long", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[[\"DirCreated\",\"p\",\"q\"]],\"skipped\":[]}", "trailing characters at line 1 column 103"},
        {"Journal", "step array unknown name", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[[\"Removed\",\"p\"]],\"skipped\":[]}", "unknown variant `Removed`, expected one of `FileWritten`, `DirCreated`, `RegValueSet`, `RegKeyCreated` at line 1 column 92"},
        {"Journal", "key set without view before a later field", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[[\"RegValueSet\",\"HKCU\",\"p\"]],\"skipped\":[]}", "invalid length 2, expected struct variant Step::RegValueSet with 5 elements at line 1 column 108"},
        {"Journal", "schema a list", "{\"schema\":[1]}", "invalid type: sequence, expected a string at line 1 column 11"},
        {"Journal", "step array form name not a text", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[[5]],\"skipped\":[]}", "invalid type: integer `5`, expected variant identifier at line 1 column 84"},
        {"Journal", "step unknown action after a bad body", "{\"schema\":\"s\",\"engine\":\"e\",\"created_unix\":7,\"bundle\":\"b\",\"dry_run\":false,\"steps\":[{\"path\":5,\"action\":\"Gone\"}],\"skipped\":[]}", "unknown variant `Gone`, expected one of `FileWritten`, `DirCreated`, `RegValueSet`, `RegKeyCreated` at line 1 column 107"},
        {"Plan", "no warnings", "{\"schema\":\"s\",\"source\":{\"host\":\"h\",\"user\":\"u\",\"engine\":\"e\",\"created_unix\":1},\"apps\":[]}", "missing field `warnings` at line 1 column 87"},
        {"Plan", "neither apps nor warnings", "{\"schema\":\"s\",\"source\":{\"host\":\"h\",\"user\":\"u\",\"engine\":\"e\",\"created_unix\":1}}", "missing field `apps` at line 1 column 77"},
        {"Plan", "source without host", "{\"schema\":\"kibrax/plan/1\",\"source\":{\"user\":\"u\",\"engine\":\"e\",\"created_unix\":1},\"apps\":[],\"warnings\":[]}", "missing field `host` at line 1 column 77"},
        {"Plan", "arch null", "{\"schema\":\"kibrax/plan/1\",\"source\":{\"host\":\"h\",\"user\":\"u\",\"engine\":\"e\",\"created_unix\":1},\"apps\":[{\"name\":\"n\",\"version\":null,\"arch\":null}],\"warnings\":[]}", "invalid type: null, expected a string at line 1 column 135"},
        {"Plan", "item kind lower case", "{\"schema\":\"kibrax/plan/1\",\"source\":{\"host\":\"h\",\"user\":\"u\",\"engine\":\"e\",\"created_unix\":1},\"apps\":[{\"name\":\"n\",\"arch\":\"x64\",\"uninstall_key\":\"k\",\"items\":[{\"kind\":\"tree\",\"id\":\"i\",\"src\":\"s\",\"dest\":\"d\"}],\"evidence\":[],\"notes\":[]}],\"warnings\":[]}", "unknown variant `tree`, expected one of `Tree`, `File`, `RegTree`, `Service` at line 1 column 165"},
        {"Plan", "item without kind", "{\"schema\":\"kibrax/plan/1\",\"source\":{\"host\":\"h\",\"user\":\"u\",\"engine\":\"e\",\"created_unix\":1},\"apps\":[{\"name\":\"n\",\"arch\":\"x64\",\"uninstall_key\":\"k\",\"items\":[{\"id\":\"i\",\"src\":\"s\",\"dest\":\"d\"}],\"evidence\":[],\"notes\":[]}],\"warnings\":[]}", "missing field `kind` at line 1 column 182"},
        {"Plan", "reg tree view null", "{\"schema\":\"kibrax/plan/1\",\"source\":{\"host\":\"h\",\"user\":\"u\",\"engine\":\"e\",\"created_unix\":1},\"apps\":[{\"name\":\"n\",\"arch\":\"x64\",\"uninstall_key\":\"k\",\"items\":[{\"kind\":\"RegTree\",\"id\":\"i\",\"hive\":\"HKLM\",\"path\":\"p\",\"view\":null}],\"evidence\":[],\"notes\":[]}],\"warnings\":[]}", "invalid type: null, expected a string at line 1 column 214"},
        {"Plan", "source array form short", "{\"schema\":\"kibrax/plan/1\",\"source\":[\"h\",\"u\",null,\"e\"],\"apps\":[],\"warnings\":[]}", "invalid length 4, expected struct SourceInfo with 5 elements at line 1 column 53"},
        {"Plan", "apps element not a record", "{\"schema\":\"kibrax/plan/1\",\"source\":{\"host\":\"h\",\"user\":\"u\",\"engine\":\"e\",\"created_unix\":1},\"apps\":[7],\"warnings\":[]}", "invalid type: integer `7`, expected struct PlannedApp at line 1 column 98"},
        {"Plan", "item not a record", "{\"schema\":\"kibrax/plan/1\",\"source\":{\"host\":\"h\",\"user\":\"u\",\"engine\":\"e\",\"created_unix\":1},\"apps\":[{\"name\":\"n\",\"arch\":\"x64\",\"uninstall_key\":\"k\",\"items\":[\"Tree\"],\"evidence\":[],\"notes\":[]}],\"warnings\":[]}", "invalid type: string \"Tree\", expected internally tagged enum Item at line 1 column 157"},
        {"Plan", "item body wrong type", "{\"schema\":\"kibrax/plan/1\",\"source\":{\"host\":\"h\",\"user\":\"u\",\"engine\":\"e\",\"created_unix\":1},\"apps\":[{\"name\":\"n\",\"arch\":\"x64\",\"uninstall_key\":\"k\",\"items\":[{\"kind\":\"Service\",\"id\":\"i\",\"name\":5}],\"evidence\":[],\"notes\":[]}],\"warnings\":[]}", "invalid type: integer `5`, expected a string at line 1 column 186"},
        {"Plan", "multi-line position", "{\n  \"schema\": \"s\",\n  \"source\": {\n    \"host\": \"h\",\n    \"user\": \"u\"\n  }\n}", "missing field `engine` at line 6 column 3"},
        {"Plan", "position after CRLF lines", "{\r\n  \"schema\": 5\r\n}", "invalid type: integer `5`, expected a string at line 2 column 13"},
        {"Profile", "subkey pair of one", "{\"schema\":\"kibrax/profile/1\",\"created\":1,\"sections\":[{\"id\":\"a\",\"values\":[],\"subkeys\":[[\"Z\"]]}]}", "invalid length 1, expected a tuple of size 2 at line 1 column 91"},
        {"Profile", "subkey pair of three", "{\"schema\":\"kibrax/profile/1\",\"created\":1,\"sections\":[{\"id\":\"a\",\"values\":[],\"subkeys\":[[\"Z\",[],1]]}]}", "trailing characters at line 1 column 95"},
        {"Profile", "vtype past u32", "{\"schema\":\"kibrax/profile/1\",\"created\":1,\"sections\":[{\"id\":\"a\",\"values\":[{\"name\":\"\",\"vtype\":4294967296,\"bytes_hex\":\"\"}],\"subkeys\":[]}]}", "invalid value: integer `4294967296`, expected u32 at line 1 column 102"},
        {"Profile", "vtype negative", "{\"schema\":\"kibrax/profile/1\",\"created\":1,\"sections\":[{\"id\":\"a\",\"values\":[{\"name\":\"\",\"vtype\":-1,\"bytes_hex\":\"\"}],\"subkeys\":[]}]}", "invalid value: integer `-1`, expected u32 at line 1 column 94"},
        {"Profile", "section without subkeys", "{\"schema\":\"kibrax/profile/1\",\"created\":1,\"sections\":[{\"id\":\"a\",\"values\":[]}]}", "missing field `subkeys` at line 1 column 75"},
        {"Profile", "extras null", "{\"schema\":\"s\",\"created\":1,\"sections\":[],\"extras\":null}", "invalid type: null, expected struct Extras at line 1 column 53"},
        {"Profile", "extras array with a wrong type", "{\"schema\":\"s\",\"created\":1,\"sections\":[],\"extras\":[[],5]}", "invalid type: integer `5`, expected a sequence at line 1 column 54"},
        {"Profile", "array form missing a required member", "[\"s\",1]", "invalid length 2, expected struct Profile with 4 elements at line 1 column 7"},
        {"Profile", "two profiles one after the other", "{\"schema\":\"kibrax/profile/1\",\"created\":1,\"sections\":[]}\n{\"schema\":\"kibrax/profile/1\",\"created\":1,\"sections\":[]}", "trailing characters at line 2 column 1"},
    };
    // outcome_of returns a std::string, so the comparison with the char pointer goes by content.
    // EXPECT_EQ lets the loop run on after a mismatch. In the rows with steps in array form the
    // counted length leaves out the tag: ["FileWritten","p"] has length 1 of 2.
    for (const auto& c : cases) EXPECT_EQ(outcome_of(c.type, c.input), c.message) << c.type << ": " << c.what;
}

// Syntax errors keep the parser's own wording; limits and what may follow the
// document are ours.
TEST(JsonReadMessages, SyntaxAndLimits) {
    // The limit is 128 open levels. The first text reaches it exactly; the second passes it at its
    // 129th bracket, hence column 129.
    const std::string deepest = std::string(128, '[') + std::string(128, ']');
    const std::string too_deep = std::string(129, '[') + std::string(129, ']');
    // Here the object is the first level, so 128 brackets are enough to go over. They follow the
    // five bytes of {"x": and the last one stands at 5 + 128 = 133, where the reader stops.
    // Journal has no member x, so skipped values count towards the depth too.
    const std::string too_deep_member = "{\"x\":" + too_deep.substr(1) + "}";
    // Two rows show the order of the final checks: as Any, {} {} fails at the second document,
    // column 4, whereas as Journal it fails at column 2, since absent members are noticed at the
    // closing brace. \r\n counts as one line break, and the column starts again after it. An empty
    // input gives column 0, as no byte was read.
    const MessageCase cases[] = {
        {"Any", "empty document", "",
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
        {"Profile", "only white space", "  \n ",
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 2 column 1"},
        {"Any", "unclosed list", "[1,2", "syntax error while parsing array - unexpected end of input; expected ']' at line 1 column 4"},
        {"Any", "missing colon", "{\"a\" 1}",
         "syntax error while parsing object separator - unexpected number literal; expected ':' at line 1 column 6"},
        {"Any", "trailing comma", "[1,]", "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line 1 column 4"},
        {"Any", "bad escape", "\"ab\\x\"",
         "syntax error while parsing value - invalid string: forbidden character after backslash at line 1 column 5"},
        {"Any", "invalid UTF-8 in a text", "\"a\xff\"",
         "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 3"},
        {"Any", "bad literal", "nul", "syntax error while parsing value - invalid literal at line 1 column 3"},
        {"Journal", "byte-order mark", "\xef\xbb\xbf{}",
         "syntax error while parsing value - byte-order mark not allowed at line 1 column 1"},
        {"Any", "second document", "{} {}", "trailing characters at line 1 column 4"},
        {"Journal", "a record before a second document", "{} {}", "missing field `schema` at line 1 column 2"},
        {"Any", "a number and more", "1 2", "trailing characters at line 1 column 3"},
        {"Any", "text after a line break", "[]\r\n x", "trailing characters at line 2 column 2"},
        {"Any", "128 levels", deepest, "ok"},
        {"Any", "129 levels", too_deep, "recursion limit exceeded at line 1 column 129"},
        {"Journal", "too deep inside a skipped value", too_deep_member, "recursion limit exceeded at line 1 column 133"},
        {"Any", "number past a double", "[1.5,-1e400]", "number overflow parsing '-1e400' at line 1 column 11"},
        {"Any", "followed by line breaks and blanks", "{\"a\":[1]}\r\n\t \n", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_of(c.type, c.input), c.message) << c.type << ": " << c.what;
}

// The first fault in document order wins, except inside a tagged value, which
// is taken whole before its variant is read.
TEST(JsonReadMessages, FirstFaultWins) {
    // Opens a plan up to the inside of its items list, 137 bytes in all, so a column minus 137 is
    // the place within the item text appended below.
    const std::string plan_head =
        R"({"schema":"s","source":{"host":"h","user":"u","engine":"e","created_unix":1},"apps":[{"name":"n","arch":"a","uninstall_key":"k","items":[)";
    // The text breaks off after "engine":, yet the type fault at column 11 is the one given,
    // because a record checks a member as it reads it and stops at the first fault.
    EXPECT_EQ(outcome<Journal>(R"({"schema":1,"engine":)"), "invalid type: integer `1`, expected a string at line 1 column 11");
    // The wrong id stands at column 161, but the item is a tagged value and has to be complete
    // before its body is looked at. The text ends first, at 137 + 32 = 169, and that is what gets
    // reported.
    EXPECT_EQ(outcome<Plan>(plan_head + R"({"kind":"Service","id":1,"name":)"),
              "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 169");
    // Now the item is closed, so its body is read and the wrong id is found, still with the column
    // it had in the text: 137 + 24 = 161. The unclosed notes list further on is not reached.
    EXPECT_EQ(outcome<Plan>(plan_head + R"({"kind":"Service","id":1,"name":"n"}],"evidence":[],"notes":[)"),
              "invalid type: integer `1`, expected a string at line 1 column 161");
    // The tag itself is checked as soon as it is read: the unknown name ends at 137 + 18 = 155 and
    // is reported although the item is cut off later.
    EXPECT_EQ(outcome<Plan>(plan_head + R"({"kind":"Shortcut","id":1,"name":)"),
              "unknown variant `Shortcut`, expected one of `Tree`, `File`, `RegTree`, `Service` at line 1 column 155");
}

// A plan for the round trip that holds the four item kinds, optional members set and unset, and
// texts that need escaping. A member added to a record needs a value here that differs from its
// default, or the round trip cannot notice its loss.
Plan sample_plan() {
    Plan p;
    p.schema = "kibrax/plan/1";
    p.source = {"PC-ANA", "ana", std::nullopt, "kibrax 0.1.0", 1700000000};
    PlannedApp app;
    app.name = "Editor \"Pro\"";
    app.version = "2.1";
    app.arch = "x64";
    app.uninstall_key = R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Editor)";
    // The type written here decides the tag. The two RegTreeItems differ in view: "native" equals
    // the reader's default, so a writer that dropped the member would go unnoticed there, while
    // "32" would expose it.
    app.items = {
        TreeItem{"app0-tree0", R"(C:\Program Files\Editor)", "[ProgramFilesFolder]\\Editor", std::nullopt},
        FileItem{"app0-file0", R"(C:\Users\ana\editor.ini)", "[PersonalFolder]\\editor.ini", "ação"},
        RegTreeItem{"app0-reg0", "HKLM", R"(SOFTWARE\Editor)", "native", std::nullopt},
        RegTreeItem{"app0-reg1", "HKCU", R"(Software\Editor)", "32", "vista de 32 bits"},
        ServiceItem{"app0-svc0", "EditorUpdate", std::nullopt},
    };
    app.evidence = {"uninstall key"};
    // The second app has empty lists for items and evidence. Those members are required, so the
    // writer has to put out [] for them; left out, the read would fail with a missing field.
    p.apps = {app, PlannedApp{"Vazio", std::nullopt, std::nullopt, "x86", "k", {}, {}, {"sem itens"}}};
    // A line break, a tab and a bare control character have to be escaped in JSON texts. The \x01
    // stands at the very end because a C++ hex escape takes in the hex digits that follow it.
    p.warnings = {"linha 1\nlinha 2\ttab \x01"};
    return p;
}

// The journal for the round trip: one step of each kind, with RegValueSet twice, once with a
// previous value and once without.
Journal sample_journal() {
    Journal j;
    j.schema = "kibrax/journal/1";
    j.engine = "kibrax 0.1.0";
    // The largest unsigned 64-bit value, 2^64 - 1. A detour through double would round it to 2^64,
    // so it shows that integers keep full precision in both directions.
    j.created_unix = 18446744073709551615ULL;
    j.bundle = R"(D:\migra.kbx)";
    j.dry_run = true;
    j.steps = {
        FileWritten{R"(C:\Apps\a.exe)", true},
        DirCreated{R"(C:\Apps)"},
        RegValueSet{"HKCU", R"(Software\A)", "native", "Path", PreviousValue{1, "43003a000000"}},
        RegValueSet{"HKCU", R"(Software\A)", "32", "New", std::nullopt},
        RegKeyCreated{"HKLM", R"(SOFTWARE\A)", "native"},
    };
    // Empty but required: it has to be written as [] for the read to succeed.
    j.skipped = {};
    return j;
}

// Equality goes through the defaulted operator== of the records, so a member added to a struct is
// compared without a change here. One left out of json_record shows up as a difference if the
// sample sets it.
TEST(JsonRead, WrittenRecordsReadBackEqual) {
    const Plan plan = sample_plan();
    const Journal journal = sample_journal();
    for (const std::string& text : {json::write_pretty(plan), json::write_compact(plan)}) {
        Result<Plan> back = json::read<Plan>(text);
        // ASSERT leaves the test before *back is used on a failed read. The streamed message is
        // evaluated only when the check fails, so error() is not called on a result that holds a
        // value.
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, plan);
    }
    for (const std::string& text : {json::write_pretty(journal), json::write_compact(journal)}) {
        Result<Journal> back = json::read<Journal>(text);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, journal);
    }
}

TEST(JsonRead, OptionalDefaultedAndUnknownFields) {
    // os missing and null, version null, view missing, previous missing and
    // null, unknown keys holding nested values that look like fields.
    const std::string text = R"({
  "warnings": [],
  "extra": {"schema": 1, "apps": [{"name": 5}]},
  "schema": "kibrax/plan/9",
  "source": {"host": "h", "user": "u", "os": null, "engine": "e", "created_unix": 0, "arch": [[]]},
  "apps": [{"name": "n", "version": null, "arch": "x64", "uninstall_key": "k", "notes": [], "evidence": [],
            "items": [{"id": "r", "hive": "HKLM", "path": "p", "kind": "RegTree"},
                      {"kind": "Service", "id": "s", "name": "svc", "note": null, "kind2": "Tree"}]}]
})";
    // Member order is free: warnings comes first, and the RegTree item has its tag last. The
    // object under "extra" is skipped whole, so the wrong type of name inside it does no harm;
    // "arch" in source and "kind2" are skipped likewise.
    Result<Plan> plan = json::read<Plan>(text);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    // The reader takes schema as plain text: version 9 passes, so a check of the version is up to
    // whoever calls it.
    EXPECT_EQ(plan->schema, "kibrax/plan/9");
    EXPECT_EQ(plan->source.os, std::nullopt);
    ASSERT_EQ(plan->apps.size(), 1u);
    EXPECT_EQ(plan->apps[0].version, std::nullopt);
    ASSERT_EQ(plan->apps[0].items.size(), 2u);
    // Wrapped in Item so that the comparison covers the alternative as well as the members. view
    // was absent from the text and comes out as "native", and the absent note as nullopt.
    EXPECT_EQ(plan->apps[0].items[0], Item(RegTreeItem{"r", "HKLM", "p", "native", std::nullopt}));
    EXPECT_EQ(plan->apps[0].items[1], Item(ServiceItem{"s", "svc", std::nullopt}));

    // Adjacent raw literals are joined into one text. The first two steps differ only in previous,
    // absent and then null; the third has its tag last.
    Result<Journal> journal = json::read<Journal>(
        R"({"schema":"s","engine":"e","created_unix":1,"bundle":"b","dry_run":false,"skipped":["x"],"steps":[)"
        R"({"action":"RegValueSet","hive":"HKCU","path":"p","name":"n"},)"
        R"({"action":"RegValueSet","hive":"HKCU","path":"p","name":"n","previous":null},)"
        R"({"hive":"HKCU","path":"p","action":"RegKeyCreated"}]})");
    ASSERT_TRUE(journal.has_value()) << journal.error().message();
    ASSERT_EQ(journal->steps.size(), 3u);
    EXPECT_EQ(journal->steps[0], Step(RegValueSet{"HKCU", "p", "native", "n", std::nullopt}));
    EXPECT_EQ(journal->steps[1], journal->steps[0]);
    // With the tag at the end, the members before it had to be kept until the alternative was
    // known.
    EXPECT_EQ(journal->steps[2], Step(RegKeyCreated{"HKCU", "p", "native"}));
}

// The array form carries no key names, so position decides. A record lists its members in
// json_record order, and a tagged value puts its tag before them.
TEST(JsonRead, ArrayFormsReadLikeObjects) {
    Result<Journal> from_array =
        json::read<Journal>(R"(["s","e",7,"b",true,[["DirCreated","p"],["RegKeyCreated","HKCU","k"],)"
                            R"(["RegValueSet","HKCU","k","32","v",[4,"01000000"]]],[]])");
    Result<Journal> from_object = json::read<Journal>(
        R"({"schema":"s","engine":"e","created_unix":7,"bundle":"b","dry_run":true,"skipped":[],"steps":[)"
        R"({"action":"DirCreated","path":"p"},{"action":"RegKeyCreated","hive":"HKCU","path":"k"},)"
        R"({"action":"RegValueSet","hive":"HKCU","path":"k","view":"32","name":"v","previous":[4,"01000000"]}]})");
    ASSERT_TRUE(from_array.has_value()) << from_array.error().message();
    ASSERT_TRUE(from_object.has_value()) << from_object.error().message();
    EXPECT_EQ(*from_array, *from_object);
    // The array gave just hive and path; view is the last member and has a default, so it may be
    // left off.
    EXPECT_EQ(from_array->steps[1], Step(RegKeyCreated{"HKCU", "k", "native"}));

    // Defaulted members left off the end of an array take their defaults.
    Result<Profile> profile = json::read<Profile>(R"(["s",1,[["a",[["",4,"01000000"]],[["Sub",[]]]]]])");
    ASSERT_TRUE(profile.has_value()) << profile.error().message();
    EXPECT_EQ(profile->extras, Extras{});
    // The extra parentheses are needed: the preprocessor splits macro arguments at commas, and
    // braces do not protect them as parentheses do.
    EXPECT_EQ(profile->sections[0].values[0], (SectionValue{"", 4, "01000000"}));
    EXPECT_EQ(profile->sections[0].subkeys[0].first, "Sub");
    // Shortening works at an inner level too: extras is the array [["task"]], whose single element
    // is the user_tasks list, and the other two members take their defaults.
    Result<Profile> extras = json::read<Profile>(R"(["s",1,[],[["task"]]])");
    ASSERT_TRUE(extras.has_value()) << extras.error().message();
    EXPECT_EQ(extras->extras, (Extras{{"task"}, {}, std::nullopt}));
}

TEST(JsonRead, DefaultsOfMissingMembers) {
    Result<Profile> none = json::read<Profile>(R"({"schema":"s","created":1,"sections":[]})");
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_EQ(none->extras, Extras{});
    // wifi_exported is absent and wifi_security_note is null; the null is accepted because that
    // member is an optional. extras itself may be absent but not null.
    Result<Profile> some =
        json::read<Profile>(R"({"schema":"s","created":1,"sections":[],"extras":{"user_tasks":["t"],"wifi_security_note":null}})");
    ASSERT_TRUE(some.has_value()) << some.error().message();
    EXPECT_EQ(some->extras, (Extras{{"t"}, {}, std::nullopt}));
}

TEST(JsonRead, NumbersAtTheirLimits) {
    // 1.0 is refused as floating point although its value is whole, and -0 as an integer outside
    // u32 although it equals zero. The number starts at column 20, behind 19 bytes of fixed text,
    // so the ten digits of 4294967296 end at 29.
    const std::pair<const char*, const char*> u32_cases[] = {
        {"0", "ok"},
        {"4294967295", "ok"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
        {"-0", "invalid value: integer `-0`, expected u32 at line 1 column 21"},
        {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 22"},
        {"99", "ok"},
    };
    for (const auto& [number, message] : u32_cases)
        EXPECT_EQ(outcome<SectionValue>(std::string(R"({"name":"","vtype":)") + number + R"(,"bytes_hex":""})"), message)
            << number;
    Result<SourceInfo> max = json::read<SourceInfo>(
        R"({"host":"h","user":"u","engine":"e","created_unix":18446744073709551615})");
    ASSERT_TRUE(max.has_value()) << max.error().message();
    EXPECT_EQ(max->created_unix, 18446744073709551615ULL);

    // The shared records hold no signed integer, so a local one covers i64. A local struct may
    // have static member functions but no static data members, so json_record being a function is
    // what makes this possible.
    struct Signed {
        std::int64_t v = 0;
        static constexpr auto json_record() { return json::record("Signed", json::field("v", &Signed::v)); }
    };
    Result<Signed> low = json::read<Signed>(R"({"v":-9223372036854775808})");
    ASSERT_TRUE(low.has_value()) << low.error().message();
    EXPECT_EQ(low->v, std::numeric_limits<std::int64_t>::min());
    // One past the i64 maximum, yet valid as an unsigned 64-bit number, so the refusal comes from
    // the member's type and not from the parser. Five bytes come before the 19 digits, which gives
    // column 24.
    EXPECT_EQ(outcome<Signed>(R"({"v":9223372036854775808})"),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24");
}

TEST(JsonRead, TextsAreDecoded) {
    // A raw literal hands the backslashes to the JSON reader and not to the C++ compiler. The
    // second text is a surrogate pair: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, a single
    // character of four UTF-8 bytes.
    Result<std::vector<std::string>> texts =
        json::read<std::vector<std::string>>(R"(["\u00e9\"\\\/\b\f\n\r\t", "\ud83d\ude00", "ação"])");
    ASSERT_TRUE(texts.has_value()) << texts.error().message();
    EXPECT_EQ(*texts, (std::vector<std::string>{"é\"\\/\b\f\n\r\t", "\xf0\x9f\x98\x80", "ação"}));
    // Columns count bytes: "ç" and "ã" are two each.
    EXPECT_EQ(outcome<Journal>(R"({"schema":"ação","engine":5})"), "invalid type: integer `5`, expected a string at line 1 column 29");
}

// Command arguments arrive as values already parsed: the same rules, no position.
TEST(JsonRead, FromValues) {
    // nlohmann turns a braced list of pairs that start with a text into an object, and {1, 2} into
    // an array. The 4 is stored as a signed integer and still reads into the unsigned vtype, as
    // its value fits. "other" is an unknown key and is passed over.
    nlohmann::json v = {{"name", "Flag"}, {"vtype", 4}, {"bytes_hex", "01000000"}, {"other", {1, 2}}};
    Result<SectionValue> ok = json::read_value<SectionValue>(v);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(*ok, (SectionValue{"Flag", 4, "01000000"}));
    v.erase("bytes_hex");
    EXPECT_EQ(json::read_value<SectionValue>(v).error().message(), "missing field `bytes_hex`");
    // Puts bytes_hex back, so that the negative vtype is the only fault left.
    v["bytes_hex"] = "";
    v["vtype"] = -4;
    EXPECT_EQ(json::read_value<SectionValue>(v).error().message(), "invalid value: integer `-4`, expected u32");
    // One element against 7 members: the array form and its length check hold for parsed values
    // too.
    EXPECT_EQ(json::read_value<Journal>(nlohmann::json::array({"s"})).error().message(),
              "invalid length 1, expected struct Journal with 7 elements");

    // A value parsed elsewhere may nest without limit; reading it keeps ours.
    nlohmann::json deep = nlohmann::json::array();
    // The empty array is the first level, and 127 wraps bring it to 128, the deepest that is
    // accepted.
    for (int i = 1; i < 128; ++i) deep = nlohmann::json::array({deep});
    EXPECT_TRUE(json::read_value<json::Any>(deep).has_value());
    // One more wrap makes 129 levels, the same limit as for text.
    deep = nlohmann::json::array({deep});
    EXPECT_EQ(json::read_value<json::Any>(deep).error().message(), "recursion limit exceeded");
}

TEST(JsonRead, AnyValues) {
    // With no record to fill, a repeated key is not an error: the second "a" in the inner object
    // replaces the first.
    Result<nlohmann::json> v = json::parse(R"({"b":[1,-2,2.5,"x",null,true],"a":{"a":1,"a":2}})");
    ASSERT_TRUE(v.has_value()) << v.error().message();
    // dump() gives the keys in sorted order, as nlohmann::json keeps objects in a std::map by
    // default, so "a" comes before "b" though the text had them the other way round.
    EXPECT_EQ(v->dump(), R"({"a":{"a":2},"b":[1,-2,2.5,"x",null,true]})");
    // A number without a minus sign is stored as unsigned, which lets values above the i64 maximum
    // stay exact.
    EXPECT_TRUE((*v)["b"][0].is_number_unsigned());
    // is_number_integer also holds for unsigned numbers; for -2 it shows that the value did not
    // turn into a double.
    EXPECT_TRUE((*v)["b"][1].is_number_integer());
}

}  // namespace
}  // namespace kibrax
