// Plan, journal and manifest records: every reader message with its
// position, what optional and defaulted keys read as, and the written forms.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "bundle/journal.h"
#include "bundle/manifest.h"
#include "bundle/plan.h"

namespace kibrax::bundle {
namespace {

// Feeds JSON texts to the plan, journal and manifest readers and compares the exact error message,
// or the record that comes out. The outcome helpers turn a result into one string, "ok" or the
// message, so that tables of cases can be checked by string comparison. Two builders wrap a
// fragment of items or steps in an otherwise valid record, which puts a fixed number of bytes
// before the fragment and so fixes the columns in the expected messages. The later tests write
// records and read them back to show that their values survive.
std::string plan_outcome(std::string_view text) {
    Result<Plan> r = deserialize_plan(text);
    return r.has_value() ? "ok" : r.error().message();
}
std::string journal_outcome(std::string_view text) {
    Result<Journal> r = deserialize_journal(text);
    return r.has_value() ? "ok" : r.error().message();
}
std::string bundle_outcome(std::string_view text) {
    Result<Bundle> r = deserialize_bundle(text);
    return r.has_value() ? "ok" : r.error().message();
}

// A plan text with one app whose items are given.
std::string plan_with_items(std::string_view items) {
    // The text before the items is 151 bytes long, so an item begins at column 152. The item
    // `true` therefore ends at column 155, as its message says. Changing a character of this
    // prefix shifts the columns expected by the cases that use it.
    return std::string(R"({"schema":"kibrax/plan/1","source":{"host":"h","user":"u","engine":"e","created_unix":1},)"
                       R"("apps":[{"name":"n","arch":"x64","uninstall_key":"k","items":[)") +
           std::string(items) + R"(],"evidence":[],"notes":[]}],"warnings":[]})";
}
// A journal text with the steps given.
std::string journal_with_steps(std::string_view steps) {
    // The text before the steps is 97 bytes long, so a step begins at column 98. The 12 bytes of
    // `{"path":"p"}` end at column 109, where the missing action is reported.
    return std::string(R"({"schema":"kibrax/journal/1","engine":"e","created_unix":7,"bundle":"b","dry_run":false,"steps":[)") +
           std::string(steps) + R"(],"skipped":[]})";
}

// The first member only labels a failing row. The input is a std::string because many rows are
// joined from a shared beginning and their own ending.
struct Case {
    const char* what;
    std::string input;
    std::string message;
};

TEST(PlanReading, EveryMessageWithItsPosition) {
    // This is 76 bytes long and leaves the outer object open, so that a row can add further keys
    // or close it. Adding just the closing brace gives column 77 for the missing apps.
    const std::string src = R"({"schema":"s","source":{"host":"h","user":"u","engine":"e","created_unix":1})";
    // Columns count from 1 and point at the last byte read. A wrong scalar is reported at its end,
    // a wrong list or map at its opening bracket, a repeated key at the closing quote of its
    // second use, and a missing key at the closing brace of its object. In
    // `{"schema":"a","schema":"b"}` the second key ends at byte 22. When apps and warnings are
    // both absent, apps is named. In the array form of an item the length leaves out the kind, so
    // `["Tree","i","s"]` has length 2.
    const Case cases[] = {
        {"no warnings", src + R"(,"apps":[]})", "missing field `warnings` at line 1 column 87"},
        {"neither apps nor warnings", src + "}", "missing field `apps` at line 1 column 77"},
        {"schema twice", R"({"schema":"a","schema":"b"})", "duplicate field `schema` at line 1 column 22"},
        {"not an object", "\"plan\"", "invalid type: string \"plan\", expected struct Plan at line 1 column 6"},
        {"source without host", R"({"schema":"s","source":{"user":"u","engine":"e","created_unix":1},"apps":[],"warnings":[]})",
         "missing field `host` at line 1 column 65"},
        {"created_unix -1", R"({"schema":"s","source":{"host":"h","user":"u","engine":"e","created_unix":-1}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 76"},
        {"created_unix 1.5", R"({"schema":"s","source":{"host":"h","user":"u","engine":"e","created_unix":1.5}})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 77"},
        {"apps not a list", src + R"(,"apps":{}})", "invalid type: map, expected a sequence at line 1 column 85"},
        {"app not an object", src + R"(,"apps":[7],"warnings":[]})",
         "invalid type: integer `7`, expected struct PlannedApp at line 1 column 86"},
        {"arch null", src + R"(,"apps":[{"name":"n","version":null,"arch":null}],"warnings":[]})",
         "invalid type: null, expected a string at line 1 column 123"},
        {"app array form short", src + R"(,"apps":[["n",null,null,"x64"]],"warnings":[]})",
         "invalid length 4, expected struct PlannedApp with 8 elements at line 1 column 106"},
        {"source array form short", R"({"schema":"s","source":["h","u",null,"e"]})",
         "invalid length 4, expected struct SourceInfo with 5 elements at line 1 column 41"},
        {"plan array form short", R"(["s"])", "invalid length 1, expected struct Plan with 4 elements at line 1 column 5"},
        {"kind Shortcut", plan_with_items(R"({"kind":"Shortcut","id":"i"})"),
         "unknown variant `Shortcut`, expected one of `Tree`, `File`, `RegTree`, `Service` at line 1 column 169"},
        {"kind tree in lower case", plan_with_items(R"({"id":"i","kind":"tree","src":"s","dest":"d"})"),
         "unknown variant `tree`, expected one of `Tree`, `File`, `RegTree`, `Service` at line 1 column 174"},
        {"no kind", plan_with_items(R"({"id":"i","src":"s","dest":"d"})"), "missing field `kind` at line 1 column 182"},
        {"kind twice", plan_with_items(R"({"kind":"Tree","id":"i","kind":"Tree"})"),
         "duplicate field `kind` at line 1 column 181"},
        {"kind 3", plan_with_items(R"({"kind":3})"), "invalid type: integer `3`, expected variant identifier at line 1 column 160"},
        {"item not an object", plan_with_items("true"),
         "invalid type: boolean `true`, expected internally tagged enum Item at line 1 column 155"},
        {"tree without dest", plan_with_items(R"({"kind":"Tree","id":"i","src":"s"})"),
         "missing field `dest` at line 1 column 185"},
        {"reg tree view null", plan_with_items(R"({"kind":"RegTree","id":"i","hive":"HKLM","path":"p","view":null})"),
         "invalid type: null, expected a string at line 1 column 214"},
        {"tree array form short", plan_with_items(R"(["Tree","i","s"])"),
         "invalid length 2, expected struct variant Item::Tree with 4 elements at line 1 column 167"},
        {"file array form short", plan_with_items(R"(["File","i"])"),
         "invalid length 1, expected struct variant Item::File with 4 elements at line 1 column 163"},
        {"reg tree array form short", plan_with_items(R"(["RegTree","i","HKLM"])"),
         "invalid length 2, expected struct variant Item::RegTree with 5 elements at line 1 column 173"},
        {"service array form short", plan_with_items(R"(["Service","i"])"),
         "invalid length 1, expected struct variant Item::Service with 3 elements at line 1 column 166"},
        {"service name a number", plan_with_items(R"({"kind":"Service","id":"i","name":5})"),
         "invalid type: integer `5`, expected a string at line 1 column 186"},
        {"followed by more than white space", src + R"(,"apps":[],"warnings":[]} x)",
         "trailing characters at line 1 column 103"},
        {"two lines", "{\n  \"schema\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 13"},
    };
    // EXPECT lets the remaining rows run after a failure. A text that is accepted by mistake
    // yields "ok", which equals none of the messages, so its row fails too.
    for (const Case& c : cases) EXPECT_EQ(plan_outcome(c.input), c.message) << c.what;
}

TEST(JournalReading, EveryMessageWithItsPosition) {
    // A wrong sign or size is an invalid value, while another JSON type is an invalid type:
    // 4294967296 is one more than a u32 can hold, and "no" is not a boolean. The view may be left
    // out but not be null; the rows about previous omit it and still get as far as the faulty
    // pair. The skipped list has no default, neither as a key nor as the seventh element of the
    // array form.
    const Case cases[] = {
        {"dry_run a string", R"({"schema":"s","engine":"e","created_unix":7,"bundle":"b","dry_run":"no"})",
         "invalid type: string \"no\", expected a boolean at line 1 column 71"},
        {"created_unix negative", R"({"schema":"s","engine":"e","created_unix":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 44"},
        {"no skipped", R"({"schema":"s","engine":"e","created_unix":7,"bundle":"b","dry_run":false,"steps":[]})",
         "missing field `skipped` at line 1 column 84"},
        {"six values", R"(["s","e",7,"b",false,[]])", "invalid length 6, expected struct Journal with 7 elements at line 1 column 24"},
        {"not an object", "5", "invalid type: integer `5`, expected struct Journal at line 1 column 1"},
        {"step without action", journal_with_steps(R"({"path":"p"})"), "missing field `action` at line 1 column 109"},
        {"action twice", journal_with_steps(R"({"action":"DirCreated","action":"DirCreated"})"),
         "duplicate field `action` at line 1 column 128"},
        {"unknown action", journal_with_steps(R"({"action":"FileDeleted","path":"p"})"),
         "unknown variant `FileDeleted`, expected one of `FileWritten`, `DirCreated`, `RegValueSet`, `RegKeyCreated` at line 1 column 120"},
        {"step not an object", journal_with_steps("\"DirCreated\""),
         "invalid type: string \"DirCreated\", expected internally tagged enum Step at line 1 column 109"},
        {"file written without created", journal_with_steps(R"({"action":"FileWritten","path":"p"})"),
         "missing field `created` at line 1 column 132"},
        {"reg key view null", journal_with_steps(R"({"action":"RegKeyCreated","hive":"HKCU","path":"p","view":null})"),
         "invalid type: null, expected a string at line 1 column 159"},
        {"reg value view null", journal_with_steps(R"({"action":"RegValueSet","hive":"HKCU","path":"p","view":null,"name":"n"})"),
         "invalid type: null, expected a string at line 1 column 157"},
        {"previous of one element", journal_with_steps(R"({"action":"RegValueSet","hive":"HKCU","path":"p","name":"n","previous":[4]})"),
         "invalid length 1, expected a tuple of size 2 at line 1 column 171"},
        {"previous type past u32", journal_with_steps(R"({"action":"RegValueSet","hive":"HKCU","path":"p","name":"n","previous":[4294967296,"00"]})"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 179"},
        {"file written array short", journal_with_steps(R"(["FileWritten","p"])"),
         "invalid length 1, expected struct variant Step::FileWritten with 3 elements at line 1 column 116"},
        {"dir created array empty", journal_with_steps(R"(["DirCreated"])"),
         "invalid length 0, expected struct variant Step::DirCreated with 1 element at line 1 column 111"},
        {"reg value array short", journal_with_steps(R"(["RegValueSet","HKCU","p"])"),
         "invalid length 2, expected struct variant Step::RegValueSet with 5 elements at line 1 column 123"},
        {"reg key array short", journal_with_steps(R"(["RegKeyCreated","HKCU"])"),
         "invalid length 1, expected struct variant Step::RegKeyCreated with 4 elements at line 1 column 121"},
        {"byte-order mark", "\xef\xbb\xbf{}", "syntax error while parsing value - byte-order mark not allowed at line 1 column 1"},
        {"a second value", R"(["s","e",7,"b",false,[],[]] [])", "trailing characters at line 1 column 29"},
    };
    // The label in the first member is printed with a mismatch, since the messages alone would not
    // tell which row they belong to.
    for (const Case& c : cases) EXPECT_EQ(journal_outcome(c.input), c.message) << c.what;
}

TEST(ManifestReading, EveryMessageWithItsPosition) {
    // A complete plan of 101 bytes, used both as the value of a key and as an element of the array
    // form. There, 11 bytes come before it and 4 after it, which gives column 116 for the list of
    // five.
    const std::string plan = R"({"schema":"p","source":{"host":"h","user":"u","engine":"e","created_unix":1},"apps":[],"warnings":[]})";
    // The beginning is 170 bytes long with the plan included and leaves the object open, so the
    // rows add what follows the plan. Adding an empty files list and the closing brace takes 12
    // bytes, hence column 182 for the missing registry.
    const std::string head = R"({"schema":"kibrax/bundle/1","engine":"0.6.1","created_unix":5,"plan":)" + plan;
    // The locked list may be absent, yet null is refused. Reading stops at the first error, so the
    // row without locked_by gets its message at the end of the entry, before the end of the text
    // matters. An error inside the nested plan is given by its position in the whole manifest: the
    // missing source is at column 65, not at column 14 of the plan.
    const Case cases[] = {
        {"locked null", head + R"(,"files":[],"registry":[],"locked":null})",
         "invalid type: null, expected a sequence at line 1 column 209"},
        {"file without size", head + R"(,"files":[{"item_id":"i","rel":"r","sha256":"x"}],"registry":[]})",
         "missing field `size` at line 1 column 218"},
        {"no registry", head + R"(,"files":[]})", "missing field `registry` at line 1 column 182"},
        {"file array form short", head + R"(,"files":[["i","r",1]],"registry":[]})",
         "invalid length 3, expected struct BundleFile with 4 elements at line 1 column 191"},
        {"locked entry without locked_by", head + R"(,"files":[],"registry":[],"locked":[{"item_id":"i","rel":"r"}])",
         "missing field `locked_by` at line 1 column 231"},
        {"size negative", head + R"(,"files":[{"item_id":"i","rel":"r","size":-3,"sha256":"x"}],"registry":[]})",
         "invalid value: integer `-3`, expected u64 at line 1 column 214"},
        {"bundle array form of five", R"(["s","e",1,)" + plan + R"(,[]])",
         "invalid length 5, expected struct Bundle with 7 elements at line 1 column 116"},
        {"plan of the wrong shape", R"({"schema":"s","engine":"e","created_unix":1,"plan":{"schema":"p"}})",
         "missing field `source` at line 1 column 65"},
    };
    // The comparison covers the whole message with its line and column, so a change to the wording
    // or to the position of an error shows up here.
    for (const Case& c : cases) EXPECT_EQ(bundle_outcome(c.input), c.message) << c.what;
}

TEST(PlanReading, OptionalAndDefaultedKeysReadAsTheyShould) {
    // The four items differ in form on purpose: a registry tree without view, a tree whose kind
    // comes last and which has an unknown nested key, a file with a note, and a service as an
    // array. The kind must be found wherever it stands among the keys.
    Plan p = deserialize_plan(plan_with_items(
                                  R"({"kind":"RegTree","id":"r","hive":"HKLM","path":"p"},)"
                                  R"({"id":"t","src":"s","dest":"d","note":null,"extra":{"deep":[1,{"x":2}]},"kind":"Tree"},)"
                                  R"({"kind":"File","id":"f","src":"s","dest":"d","note":"n"},)"
                                  R"(["Service","v","Spooler",null])"))
                 .value();
    // This has to stop the test on failure, because the next line takes a reference to the first
    // element.
    ASSERT_EQ(p.apps.size(), 1u);
    const PlannedApp& app = p.apps[0];
    EXPECT_EQ(app.version, std::nullopt);
    EXPECT_EQ(app.publisher, std::nullopt);
    // An absent view becomes the word "native" in the record itself, so code that uses the record
    // sees no difference between an absent and a written default.
    EXPECT_EQ(std::get<RegTreeItem>(app.items[0]).view, "native");
    // The unknown key with its nested list leaves no trace in the record, and a null note reads as
    // no value.
    EXPECT_EQ(std::get<TreeItem>(app.items[1]), (TreeItem{"t", "s", "d", std::nullopt}));
    EXPECT_EQ(std::get<FileItem>(app.items[2]).note, "n");
    EXPECT_EQ(std::get<ServiceItem>(app.items[3]), (ServiceItem{"v", "Spooler", std::nullopt}));
    EXPECT_EQ(p.source.os, std::nullopt);

    // A RegTree read without view is written back with "native"; absent values as null.
    const std::string text = serialize_plan(p);
    EXPECT_NE(text.find("\"view\": \"native\""), std::string::npos);
    EXPECT_NE(text.find("\"version\": null"), std::string::npos);
    // Equality holds because the default was already filled in when the record was first read.
    // Writing makes it explicit, and reading it again gives the same value.
    EXPECT_EQ(deserialize_plan(text).value(), p);

    // The build_plan answer form (keys sorted, `kind` after `id`) reads back the same.
    const nlohmann::json sorted = plan_to_value(p);
    // nlohmann::json keeps object keys in alphabetical order, so the tree item starts with dest,
    // and id comes before kind. The text from serialize_plan puts kind first, so the reader has to
    // accept both orders.
    EXPECT_EQ(sorted["apps"][0]["items"][1].begin().key(), "dest");
    // The same value is read twice, once through its text and once directly, and both ways must
    // give the same plan.
    EXPECT_EQ(deserialize_plan(sorted.dump()).value(), p);
    EXPECT_EQ(deserialize_plan_value(sorted).value(), p);

    // Any schema text, an empty apps list, trailing white space.
    EXPECT_EQ(deserialize_plan(R"({"schema":"kibrax/plan/9","source":{"host":"h","user":"u","engine":"e","created_unix":1},"apps":[],"warnings":[]} )"
                               "\r\n\t")
                  .value()
                  .schema,
              "kibrax/plan/9");
}

TEST(JournalReading, ValuesReadBackAsWritten) {
    // The steps cover the four actions, with a previous value that is a pair and one that is
    // absent. The absent one must come back as absent and not as an empty pair.
    Journal j{std::string(kJournalSchema), "0.6.1", 1700000000, "D:\\b.kbx", false,
              {FileWritten{"C:\\a.txt", true}, DirCreated{"C:\\d"},
               RegValueSet{"HKCU", "Software\\X", "native", "Theme", PreviousValue{1, "6400"}},
               RegValueSet{"HKLM", "SOFTWARE\\Y", "32", "New", std::nullopt}, RegKeyCreated{"HKCU", "Software\\X", "native"}},
              {"svc: skipped"}};
    EXPECT_EQ(deserialize_journal(serialize_journal(j)).value(), j);
    // Array and object forms may be mixed: the journal is an array, its first step is an array and
    // its second an object. The action is the first element of a step in array form.
    Journal arr = deserialize_journal(R"(["s","e",7,"b",true,[["RegKeyCreated","HKCU","p"],{"action":"RegValueSet","hive":"H","path":"p","name":"n","previous":null}],[]])").value();
    // The array ended after the path, so the view took its default. Trailing elements with a
    // default may be left off, although the message for a list that is too short names the full
    // length.
    EXPECT_EQ(std::get<RegKeyCreated>(arr.steps[0]).view, "native");
    EXPECT_EQ(std::get<RegValueSet>(arr.steps[1]).previous, std::nullopt);
    // A journal without steps is valid and reads as an empty list.
    EXPECT_EQ(deserialize_journal(journal_with_steps("")).value().steps.size(), 0u);
}

TEST(ManifestWriting, PlanNestsAtItsIndentationAndEveryKeyIsWritten) {
    Bundle b;
    b.schema = std::string(kBundleSchema);
    b.engine = "0.6.1";
    b.created_unix = 5;
    // The plan is read from compact text, so the indentation checked below comes from the writer
    // alone.
    b.plan = deserialize_plan(plan_with_items(R"({"kind":"Tree","id":"app0-tree0","src":"C:\\A","dest":"[ProgramFilesFolder]\\A"})")).value();
    const std::string text = serialize_bundle(b);
    // Indentation is two spaces a level. The keys of the plan stand at four, those of its source
    // at six, and those of an item at twelve, since the two lists and the app around it add
    // levels. The surrounding line breaks in the searched text make the count of spaces exact.
    EXPECT_NE(text.find("\n    \"schema\": \"kibrax/plan/1\",\n"), std::string::npos);
    EXPECT_NE(text.find("\n      \"host\": \"h\",\n"), std::string::npos);
    EXPECT_NE(text.find("\n            \"kind\": \"Tree\",\n            \"id\": \"app0-tree0\",\n"), std::string::npos);
    // An absent note is written as null and not left out. It is also the last key of the item, as
    // no comma follows.
    EXPECT_NE(text.find("\n            \"note\": null\n"), std::string::npos);
    EXPECT_NE(text.find("\"src\": \"C:\\\\A\""), std::string::npos);
    // Empty lists stay on one line, and locked is written even when it is empty, though a reader
    // does not need it.
    EXPECT_NE(text.find("\n  \"files\": [],\n  \"registry\": [],\n  \"locked\": []\n}"), std::string::npos);
    // No line break follows the closing brace.
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(deserialize_bundle(text).value(), b);

    // Without locked, and with a key no record defines at every level.
    std::string lean = R"({"x":1,"schema":"s","engine":"e","created_unix":1,"plan":{"schema":"p","y":[],"source":{"host":"h","user":"u","engine":"e","created_unix":1},"apps":[],"warnings":[]},"files":[{"item_id":"i","rel":"r","size":1,"sha256":"ABC","z":{}}],"registry":[]})";
    // Unknown keys are passed over in the manifest, in its plan and in a file entry, whatever type
    // their value has.
    Bundle read = deserialize_bundle(lean).value();
    EXPECT_TRUE(read.locked.empty());
    // The digest keeps its upper case on reading; it is not brought to lower case.
    EXPECT_EQ(read.files[0].sha256, "ABC");
    // Six elements are enough because locked, the seventh, has a default. Five are refused, since
    // registry has none.
    EXPECT_EQ(deserialize_bundle(R"(["s","e",1,{"schema":"p","source":["h","u",null,"e",1],"apps":[],"warnings":[]},[],[]])").value().schema, "s");
}

TEST(ManifestNames, PayloadAndRegistryMembers) {
    // Backslashes in the relative path become slashes, so both spellings of the path name the same
    // member. The item id is copied unchanged, which the third line shows with a backslash that
    // stays.
    EXPECT_EQ(payload_entry_name({"app0-tree0", "a\\b\\c.txt", 0, ""}), "payload/app0-tree0/a/b/c.txt");
    EXPECT_EQ(payload_entry_name({"app0-tree0", "a/b\\c.txt", 0, ""}), "payload/app0-tree0/a/b/c.txt");
    EXPECT_EQ(payload_entry_name({"odd\\id", "c.txt", 0, ""}), "payload/odd\\id/c.txt");
    // The name of a registry member is built from the item id alone, without the registry path.
    EXPECT_EQ(registry_entry_name("app0-reg0"), "registry/app0-reg0.json");
}

}  // namespace
}  // namespace kibrax::bundle
