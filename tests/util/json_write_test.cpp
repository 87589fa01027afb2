// The writer: pretty and compact forms, escaping, numbers, key order.
#include "util/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <string>

#include "json_fixture/records.h"

namespace kibrax {
namespace {

using namespace json_fixture;

// json_record pairs each JSON key with a member pointer, and the order of the json::field calls is
// the order of the keys in the text. CompactForm expects name, vtype, bytes_hex, preview, so
// reordering the fields changes the output.
struct Value {
    std::string name;
    std::uint32_t vtype = 0;
    std::string bytes_hex;
    std::string preview;
    static constexpr auto json_record() {
        return json::record("Value", json::field("name", &Value::name), json::field("vtype", &Value::vtype),
                            json::field("bytes_hex", &Value::bytes_hex), json::field("preview", &Value::preview));
    }
};

// A tree node that holds its children by value. A std::vector member may be declared while KeyNode
// is still incomplete; a plain KeyNode member could not.
struct KeyNode {
    std::string name;
    std::vector<Value> values;
    std::vector<KeyNode> keys;
    static constexpr auto json_record() {
        return json::record("KeyNode", json::field("name", &KeyNode::name), json::field("values", &KeyNode::values),
                            json::field("keys", &KeyNode::keys));
    }
};

enum class Level { Blocker, Attention, Info };
// The unnamed parameter carries no value, its type alone picks the overload. The table supplies
// the text for both directions, and its order is the order in which an unknown variant error lists
// the accepted names.
constexpr std::array<json::EnumName<Level>, 3> json_enum_names(Level) {
    return {{{Level::Blocker, "blocker"}, {Level::Attention, "attention"}, {Level::Info, "info"}}};
}

// With a single name the unknown variant message says "expected `only`" instead of "expected one
// of" and a list, which the round trip test checks.
enum class Only { One };
constexpr std::array<json::EnumName<Only>, 1> json_enum_names(Only) { return {{{Only::One, "only"}}}; }

// Covers an enum, text, a double, a signed integer, a map and a free-form value in one record. The
// defaulted equality compares every member, so a round trip can be checked with one EXPECT_EQ.
struct Finding {
    Level level = Level::Info;
    std::string code;
    double seconds = 0;
    std::int64_t delta = 0;
    // std::map iterates in key order, so counts inserted as z then a are written as a then z.
    std::map<std::string, std::uint64_t> counts;
    json::Any detail;
    bool operator==(const Finding&) const = default;
    static constexpr auto json_record() {
        return json::record("Finding", json::field("level", &Finding::level), json::field("code", &Finding::code),
                            json::field("seconds", &Finding::seconds), json::field("delta", &Finding::delta),
                            json::field("counts", &Finding::counts), json::field("detail", &Finding::detail));
    }
};

// Three levels deep, with an empty value name, nodes that have neither values nor keys, and a node
// with keys only, so empty and filled lists sit side by side at different indents.
KeyNode sample_key_tree() {
    return KeyNode{"Root", {{"", 1, "4100000000", "A"}}, {KeyNode{"Empty", {}, {}}, KeyNode{"Deep", {}, {KeyNode{"X", {}, {}}}}}};
}

TEST(JsonWrite, PrettyForm) {
    Journal j;
    j.schema = "kibrax/journal/1";
    j.engine = "e";
    j.created_unix = 7;
    j.bundle = "b.kbx";
    // The two steps have different types. Each is written with its type name under "action" ahead
    // of its own fields, and the nullopt in the first becomes null. dry_run and skipped are not
    // set here, yet they still appear, as false and [].
    j.steps = {RegValueSet{"HKCU", "Software\\A", "native", "v", std::nullopt}, DirCreated{"C:\\A"}};
    const char* expected = R"({
  "schema": "kibrax/journal/1",
  "engine": "e",
  "created_unix": 7,
  "bundle": "b.kbx",
  "dry_run": false,
  "steps": [
    {
      "action": "RegValueSet",
      "hive": "HKCU",
      "path": "Software\\A",
      "view": "native",
      "name": "v",
      "previous": null
    },
    {
      "action": "DirCreated",
      "path": "C:\\A"
    }
  ],
  "skipped": []
})";
    EXPECT_EQ(json::write_pretty(j), expected);
}

TEST(JsonWrite, CompactForm) {
    KeyNode node{"Run", {{"Flag", 4, "01000000", "0x00000001 (1)"}}, {KeyNode{"Sub", {}, {}}}};
    // The first raw literal needs the j delimiter because the preview 0x00000001 (1) puts a
    // closing parenthesis right before a quote, which would end a plain raw string there.
    EXPECT_EQ(json::write_compact(node),
              R"j({"name":"Run","values":[{"name":"Flag","vtype":4,"bytes_hex":"01000000","preview":"0x00000001 (1)"}],)j"
              R"("keys":[{"name":"Sub","values":[],"keys":[]}]})");
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
    // The control character case passes its length, 4, because it starts with a NUL and a plain C
    // string would end up empty. DEL, the slash, HTML characters and U+2028 are expected to go out
    // unescaped.
    const std::pair<std::string, std::string> cases[] = {
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
        {"\x7f/<>&'", "\"\x7f/<>&'\""},
        {"ação é ü 中 \xf0\x9f\x98\x80", "\"ação é ü 中 \xf0\x9f\x98\x80\""},
        {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(json::write_compact(text), expected);
        // The same text inside a list shows that the pretty form quotes strings the same way and
        // adds only line breaks and a two-space indent.
        EXPECT_EQ(json::write_pretty(std::vector<std::string>{text}), "[\n  " + expected + "\n]");
    }
}

// A name that is not valid UTF-8 goes out as valid UTF-8 in which each stray
// byte is the character U+10FF00 + byte, and every text reader gives the
// bytes back; valid UTF-8 goes out untouched, and a real character of that
// range is written byte by byte so that it too comes back exact.
TEST(JsonWrite, NamesThatAreNotUtf8RoundTripThroughTheirByteCharacters) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string chars;   // the text the page is given
        std::string quoted;  // its JSON form, when it needs escapes
    };
    // 0x10FF00 + 0xE9 is 0x10FFE9, which UTF-8 encodes as F4 8F BF A9.
    const std::string e9 = "\xF4\x8F\xBF\xA9";  // U+10FFE9
    // Stray bytes are 0x80 and up, so the reserved characters run from U+10FF80 to U+10FFFF, and
    // U+10FF7F passes through as it is. A real U+10FF80 is the bytes F4 8F BE 80, and each of them
    // becomes its own character: F4 gives U+10FFF4, written F4 8F BF B4, and so on. Without that
    // step it would decode to the single byte 80.
    const Case cases[] = {
        {"ASCII", "caf antigo", "caf antigo"},
        {"valid UTF-8", "café ação ünï 😀", "café ação ünï 😀"},
        {"just below the range (U+10FF7F)", "a\xF4\x8F\xBD\xBF", "a\xF4\x8F\xBD\xBF"},
        {"Latin-1 byte", "caf\xE9 antigo", "caf" + e9 + " antigo"},
        {"two stray bytes", "bad\xFF\xFEname.bin", "bad\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBEname.bin"},
        {"lone continuation", "a\x80", "a\xF4\x8F\xBE\x80"},
        {"cut sequence", "x\xE2\x82", "x\xF4\x8F\xBF\xA2\xF4\x8F\xBE\x82"},
        {"overlong", "\xC0\xAF", "\xF4\x8F\xBF\x80\xF4\x8F\xBE\xAF"},
        {"surrogate", "\xED\xA0\x80", "\xF4\x8F\xBF\xAD\xF4\x8F\xBE\xA0\xF4\x8F\xBE\x80"},
        {"real U+10FF80", "r\xF4\x8F\xBE\x80", "r\xF4\x8F\xBF\xB4\xF4\x8F\xBE\x8F\xF4\x8F\xBE\xBE\xF4\x8F\xBE\x80"},
        {"real U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xB4\xF4\x8F\xBE\x8F\xF4\x8F\xBE\xBF\xF4\x8F\xBE\xBF"},
        {"escaped beside a stray byte", "C:\\x\xE9\"", "C:\\x" + e9 + "\"", "\"C:\\\\x" + e9 + "\\\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty quoted means that the text needs no JSON escapes, so its form is just chars
        // between quotes.
        const std::string quoted = c.quoted.empty() ? "\"" + c.chars + "\"" : c.quoted;
        EXPECT_EQ(json::write_compact(c.bytes), quoted);
        // nlohmann's own dump throws on invalid UTF-8 by default, so this also checks that
        // json::dump_compact maps the bytes exactly as the typed writer does.
        EXPECT_EQ(json::dump_compact(nlohmann::json(c.bytes)), quoted);
        EXPECT_EQ(json::encode_text(c.bytes), c.chars);
        EXPECT_EQ(json::decode_text(c.chars), c.bytes);

        // Keys too, in every writer, and the strict reader gives the bytes back.
        const std::map<std::string, std::string> named{{c.bytes, c.bytes}};
        const std::string object = json::write_compact(named);
        EXPECT_EQ(object, "{" + quoted + ":" + quoted + "}");
        // The inner braces hold two items, the first a string, so nlohmann reads the whole
        // initializer as an object with one pair and not as an array.
        EXPECT_EQ(json::dump_pretty(nlohmann::ordered_json{{c.bytes, c.bytes}}), "{\n  " + quoted + ": " + quoted + "\n}");
        Result<std::map<std::string, std::string>> back = json::read<std::map<std::string, std::string>>(object);
        // ASSERT leaves the test at once, so a failed read is never dereferenced below; the cases
        // after it do not run then.
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, named);
        Result<nlohmann::json> parsed = json::parse(object);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        // On a non-const value operator[] inserts null for a missing key, so a key that came back
        // changed shows up here as a mismatch.
        EXPECT_EQ((*parsed)[c.bytes], c.bytes);
    }

    // What a page sends back may spell the character as a \u escape pair.
    EXPECT_EQ(json::read<std::string>(R"("caf\udbff\udfe9 antigo")").value(), "caf\xE9 antigo");
    // A value already read holds bytes: reading it again leaves them be.
    EXPECT_EQ(json::read_value<std::string>(nlohmann::json("a\xF4\x8F\xBF\xA9")).value(), "a\xF4\x8F\xBF\xA9");
    // Raw bytes in JSON text are still no JSON.
    EXPECT_FALSE(json::read<std::string>("\"caf\xE9\"").has_value());
}

TEST(JsonWrite, Numbers) {
    // Whole doubles keep a trailing .0, so 2.0 is written differently from the integer 2, and
    // 1234567.0 is written without an exponent.
    const std::pair<double, const char*> floats[] = {
        {2.0, "2.0"}, {0.5, "0.5"}, {-3.0, "-3.0"}, {0.0, "0.0"}, {1234567.0, "1234567.0"}, {0.1, "0.1"}, {12.345, "12.345"},
    };
    for (const auto& [value, text] : floats) EXPECT_EQ(json::write_compact(value), text) << value;
    // These limits must be written from the integer itself: a double holds whole numbers exactly
    // only up to 2^53 and would round them.
    EXPECT_EQ(json::write_compact(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(json::write_compact(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(json::write_compact(std::uint32_t{4294967295u}), "4294967295");
}

// Records keep their declared order in files; what a command answers has every
// object's keys sorted, typed records placed inside it included.
TEST(JsonWrite, DeclaredOrderAndSortedKeys) {
    SourceInfo s{"h", "u", "Windows 11", "e", 5};
    EXPECT_EQ(json::write_compact(s), R"({"host":"h","user":"u","os":"Windows 11","engine":"e","created_unix":5})");
    EXPECT_EQ(json::dump_compact(json::to_ordered_value(s)), json::write_compact(s));

    // nlohmann::json keeps objects sorted by key, so count comes before plan although it is added
    // second.
    nlohmann::json answer;
    answer["plan"] = json::to_value(Plan{"kibrax/plan/1", s, {}, {"w"}});
    answer["count"] = 1;
    EXPECT_EQ(json::dump_compact(answer),
              R"({"count":1,"plan":{"apps":[],"schema":"kibrax/plan/1",)"
              R"("source":{"created_unix":5,"engine":"e","host":"h","os":"Windows 11","user":"u"},"warnings":["w"]}})");

    nlohmann::ordered_json file;
    file["schema"] = "kibrax/bundle/1";
    // to_ordered_value keeps the declared order inside the file; a detour through plain
    // nlohmann::json would sort the nested keys.
    file["plan"] = json::to_ordered_value(Plan{"kibrax/plan/1", s, {}, {}});
    EXPECT_EQ(json::dump_pretty(file), R"({
  "schema": "kibrax/bundle/1",
  "plan": {
    "schema": "kibrax/plan/1",
    "source": {
      "host": "h",
      "user": "u",
      "os": "Windows 11",
      "engine": "e",
      "created_unix": 5
    },
    "apps": [],
    "warnings": []
  }
})");
}

TEST(JsonWrite, EnumsMapsAndAnyValuesRoundTrip) {
    // The list {true, nullptr} becomes an array because it is not made of string-keyed pairs,
    // while the list around it becomes an object. That object is sorted, so x is written before y.
    Finding f{Level::Attention, "LOCKED", 1.5, -2, {{"z", 1}, {"a", 2}}, nlohmann::json{{"y", 1}, {"x", {true, nullptr}}}};
    const std::string text = json::write_compact(f);
    EXPECT_EQ(text,
              R"({"level":"attention","code":"LOCKED","seconds":1.5,"delta":-2,"counts":{"a":2,"z":1},)"
              R"("detail":{"x":[true,null],"y":1}})");
    Result<Finding> back = json::read<Finding>(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, f);
    // Names match by exact case. The column is that of the value's closing quote: the brace is 1,
    // "level" takes 2 to 8, the colon is 9 and "Blocker" takes 10 to 18.
    EXPECT_EQ(json::read<Finding>(R"({"level":"Blocker"})").error().message(),
              "unknown variant `Blocker`, expected one of `blocker`, `attention`, `info` at line 1 column 18");
    EXPECT_EQ(json::read<Finding>(R"({"level":0})").error().message(),
              "invalid type: integer `0`, expected variant identifier at line 1 column 10");
    // Here the column is that of the opening bracket, 11, so the wrong type is reported before the
    // list is read.
    EXPECT_EQ(json::read<Finding>(R"({"counts":[]})").error().message(),
              "invalid type: sequence, expected a map at line 1 column 11");
    EXPECT_EQ(json::read<std::vector<Only>>(R"(["only","other"])").error().message(),
              "unknown variant `other`, expected `only` at line 1 column 15");
    // An already parsed value has no text position, so the message ends without line and column,
    // and the stray byte stays raw in it.
    EXPECT_EQ(json::read_value<std::vector<Only>>(nlohmann::json::array({"o\xffx"})).error().message(),
              "unknown variant `o\xffx`, expected `only`");
    Result<std::vector<bool>> flags = json::read<std::vector<bool>>("[true,false]");
    ASSERT_TRUE(flags.has_value()) << flags.error().message();
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(*flags, (std::vector<bool>{true, false}));
}

// The text writers and the value writer agree byte for byte, whatever the
// record holds.
TEST(JsonWrite, TextAndValueWritersAgree) {
    Finding f{Level::Blocker, "tab\there \"q\" \x01 ação \xff\xfe", -0.25, 3, {},
              nlohmann::json{{"list", nlohmann::json::array({1.0, 1e300, -0.0, "x\ny", nlohmann::json::object(), nlohmann::json::array()})},
                             {"empty", nlohmann::json::object()},
                             {"nested", {{"a", {{"b", {1, 2}}}}}}}};
    // A default Finding between two full ones brings unset members into the comparison as well.
    const std::vector<Finding> list{f, Finding{}, f};
    // One side writes straight from the records, the other builds an ordered value first and dumps
    // it. The value has to be the ordered kind, since sorted keys would put code before level.
    EXPECT_EQ(json::write_pretty(list), json::dump_pretty(json::to_ordered_value(list)));
    EXPECT_EQ(json::write_compact(list), json::dump_compact(json::to_ordered_value(list)));
    EXPECT_EQ(json::write_pretty(sample_key_tree()), json::dump_pretty(json::to_ordered_value(sample_key_tree())));
    EXPECT_EQ(json::write_pretty(std::vector<int>{}), "[]");
    EXPECT_EQ(json::write_pretty(std::map<std::string, int>{}), "{}");
}

// A type with a form of its own: bytes kept as one hexadecimal text.
struct Hex {
    std::string bytes;
    bool operator==(const Hex&) const = default;
};

Status json_decode(json::Reader& r, Hex& out) {
    std::string text;
    KX_TRY(r.read_string(text));
    // Checked before the loop so that each substr(i, 2) gets two digits. For "01ff" the loop takes
    // "01" and then "ff", giving the bytes 01 and FF. On an odd length out is left as it was.
    if (text.size() % 2 != 0) return fail("odd hex length {}", text.size());
    out.bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return {};
}

void json_encode(json::Writer& w, const Hex& h) {
    std::string text;
    // Going through unsigned char keeps FF from being a negative number where char is signed, and
    // the 02 width keeps the leading zero of 01, so every byte yields the two digits json_decode
    // counts on.
    for (unsigned char c : h.bytes) text += fmt::format("{:02x}", c);
    w.string(text);
}

TEST(JsonWrite, CustomForms) {
    EXPECT_EQ(json::write_compact(std::vector<Hex>{{"\x01\xff"}}), R"(["01ff"])");
    Result<std::vector<Hex>> back = json::read<std::vector<Hex>>(R"(["01ff"])");
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->at(0), Hex{"\x01\xff"});
    // The message from json_decode's fail comes through unchanged, with no line and column added.
    EXPECT_EQ(json::read<std::vector<Hex>>(R"(["0"])").error().message(), "odd hex length 1");
}

}  // namespace
}  // namespace kibrax
