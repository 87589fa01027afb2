// Application definition files: decoding, parsing, targets and folder scans.
#include <gtest/gtest.h>

#include <cerrno>

#include "defs/definition.h"
#include "platform/faults.h"
#include "test_machine.h"

namespace kibrax::defs {
namespace {

using nlohmann::json;
using testing::TestMachine;

// Turns fixture text into UTF-16LE without a mark, so that a case can put the mark in front or
// leave it out. "AP" becomes the four bytes 41 00 50 00. A byte of 0x80 or more becomes the unit
// with the same number, which fits Latin-1 input but not UTF-8.
std::string utf16le(std::string_view ascii_or_latin) {
    // Enough for the fixtures: each byte below 0x80 as one unit.
    std::string out;
    for (char c : ascii_or_latin) {
        out += c;
        out += '\0';
    }
    return out;
}

// Flattens each entry to "line:key=value", so that one vector comparison checks order, line
// numbers, key spelling and values together and a failure prints readable text.
std::vector<std::string> entries_of(const AppDefinition& d) {
    std::vector<std::string> out;
    for (const auto& e : d.entries) out.push_back(std::to_string(e.line) + ":" + e.key + "=" + e.value);
    return out;
}

TEST(DefinitionText, EveryEncodingGivesTheSameText) {
    const std::string text = "APPNAME: Foo\r\nAPPDIR: C:\\Foo\r\n";
    struct Case {
        const char* what;
        std::string bytes;
    };
    // In the unmarked UTF-16LE case half of the bytes are zero, which is enough for the decoder to
    // recognise the encoding without a mark. The last case ends in a lone byte that cannot form a
    // unit: it is dropped, not turned into a replacement character.
    const std::vector<Case> cases = {
        {"UTF-8", text},
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + text},
        {"UTF-16LE with its mark", "\xFF\xFE" + utf16le(text)},
        {"UTF-16LE without a mark", utf16le(text)},
        {"UTF-16LE with a trailing odd byte", "\xFF\xFE" + utf16le(text) + "x"},
    };
    // The mark must be gone from the result, while each CRLF stays as it is.
    for (const auto& c : cases) EXPECT_EQ(decode_definition_text(c.bytes), text) << c.what;
}

TEST(DefinitionText, InvalidSequencesBecomeReplacementCharacters) {
    // Literals such as "a\xFF" "b" are split because a hex escape swallows the hex digits after
    // it, and b is one. Strings with zero bytes are built with an explicit length, since they
    // would otherwise end at the first zero. The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600. After an unpaired high surrogate the next unit is still decoded, so the A survives.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\xC3\xA9", "é"},
        {"\xE2\x82", "\uFFFD"},                // cut short: one replacement
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
        {"\xF0\x9F\x98\x80", "\U0001F600"},
        {"\xFF\xFE" + std::string("\x3D\xD8\x00\xDE", 4), "\U0001F600"},  // a surrogate pair
        {"\xFF\xFE" + std::string("\x3D\xD8" "A\0", 4), "\uFFFD" "A"},     // unpaired high surrogate
        {"\xFF\xFE" + std::string("\x00\xDC", 2), "\uFFFD"},               // lone low surrogate
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_definition_text(in), out);
    // A few zero bytes in a long text are not UTF-16: more than a quarter are.
    std::string mostly_text(256, 'a');
    // Zeros land on bytes 0, 4, up to 252: 64 of 256, exactly a quarter and so not more than one.
    // The text keeps its length of 256.
    for (int i = 0; i < 64; ++i) mostly_text[i * 4] = '\0';
    EXPECT_EQ(decode_definition_text(mostly_text).size(), 256u);
    // The 65th zero tips the balance to UTF-16LE. The units after the first are 0x6161 or 0x6100,
    // all above 0x7FF, which is why each takes three bytes in UTF-8 and the total is 382.
    mostly_text[1] = '\0';
    // 128 units: one NUL, then 127 units made of two bytes each (3 bytes in UTF-8).
    EXPECT_EQ(decode_definition_text(mostly_text).size(), 1 + 127 * 3u);
}

TEST(DefinitionParse, LinesThatAreEntries) {
    const std::string text =
        "APPNAME: Foo\n"
        "\n"
        "# note\n"
        "; note\n"
        "APPDIR: [ProgramFilesFolder]\\Foo\n"
        "COMPONENTSDIR: C:\\Data\\Foo\n"
        ": value\n"
        "no colon here\n" +
        std::string(33, 'K') + ": too long\n" + std::string(32, 'K') +
        ": long enough\n"
        "APPKEY:\n"
        "  \xEF\xBB\xBF  APPNAME : Bar  \r\n"
        "\xEF\xBB\xBF" "APPVERSION: 1.0\r\n"
        "appversion: 2.0";
    // The parser is not handed the machine, yet it expands app_dir from this environment, so the
    // machine has to be set up before the parse.
    auto m = TestMachine::create(json{{"env", {{"ProgramFiles", "C:\\Program Files"}}}});
    const AppDefinition d = parse_definition("C:\\defs\\foo.inc", "INC", text);
    EXPECT_EQ(entries_of(d), (std::vector<std::string>{
                                 "1:APPNAME=Foo", "5:APPDIR=[ProgramFilesFolder]\\Foo", "6:COMPONENTSDIR=C:\\Data\\Foo",
                                 "10:" + std::string(32, 'K') + "=long enough", "11:APPKEY=",
                                 "12:APPNAME=Bar", "13:APPVERSION=1.0", "14:appversion=2.0"}));
    EXPECT_EQ(d.path, "C:\\defs\\foo.inc");
    EXPECT_EQ(d.kind, "INC");
    EXPECT_EQ(d.app_name, "Foo");
    // A key that is present without a value gives an empty string, whereas the absent subapp_key
    // below gives nullopt.
    EXPECT_EQ(d.app_key, "");
    EXPECT_EQ(d.app_version, "1.0");
    EXPECT_EQ(d.app_dir, "C:\\Program Files\\Foo");
    EXPECT_EQ(d.subapp_key, std::nullopt);
}

TEST(DefinitionParse, LineNumbersCountEveryLine) {
    const AppDefinition d = parse_definition("p", "INC", "\r\n\r\nA: 1\r\n\nB: 2\n");
    EXPECT_EQ(entries_of(d), (std::vector<std::string>{"3:A=1", "5:B=2"}));
    EXPECT_TRUE(parse_definition("p", "INC", "").entries.empty());
}

TEST(DefinitionTargets, PathAndRegistryTargetsInOrder) {
    auto m = TestMachine::create(json{{"env", {{"APPDATA", "C:\\Users\\ana\\AppData\\Roaming"}}}});
    const AppDefinition d = parse_definition("p", "INC",
                                             "APPDIR: D:\\Foo\n"
                                             "componentsreg: HKLM\\Software\\Foo\n"
                                             "COMPONENTSDIR:\n"
                                             "COMPONENTSFILE: [AppDataFolder]\\Foo\\a.ini\n"
                                             "APPENDCOMPONENTSDIR: [Unknown]\\x\n"
                                             "COMPONENTSDELETEFILE: D:\\Foo\\tmp.log\n"
                                             "COMPONENTSREG: HKCU\\Software\\Foo\n"
                                             "COMPONENTSREG: HKCU\\Software\\Foo\n"
                                             "APPNAME: Foo\n"
                                             "APPDIR: D:\\Foo\n");
    const DefinitionTargets t = definition_targets(d);
    // Targets follow the order of the lines. The empty COMPONENTSDIR adds nothing, an unknown
    // folder token stays in the path as written, and the repeated D:\Foo is listed twice because
    // duplicates are not merged.
    EXPECT_EQ(t.paths, (std::vector<std::string>{"D:\\Foo", "C:\\Users\\ana\\AppData\\Roaming\\Foo\\a.ini",
                                                 "[Unknown]\\x", "D:\\Foo\\tmp.log", "D:\\Foo"}));
    EXPECT_EQ(t.registry,
              (std::vector<std::string>{"HKLM\\Software\\Foo", "HKCU\\Software\\Foo", "HKCU\\Software\\Foo"}));
}

TEST(DefinitionFolder, OnlyDefinitionFilesDirectlyInTheFolder) {
    // Foo, Bar and baz cover the three extensions in mixed case and three encodings. The others
    // must be left out: a foreign extension, one followed by .bak, a name that is nothing but the
    // extension, and a folder called x.inc, which is neither read as a file nor entered.
    auto m = TestMachine::create(json{
        {"files", json::array({
                      {{"path", "C:\\defs\\Foo.INC"}, {"text", "APPNAME: Foo\n"}},
                      {{"path", "C:\\defs\\Bar.IncEx"}, {"hex", "FFFE4100500050004e0041004d0045003a002000420061007200"}},
                      {{"path", "C:\\defs\\baz.exc"}, {"text", "\xEF\xBB\xBF" "APPNAME: Baz"}},
                      {{"path", "C:\\defs\\notes.txt"}, {"text", "APPNAME: Notes\n"}},
                      {{"path", "C:\\defs\\app.inc.bak"}, {"text", "APPNAME: Bak\n"}},
                      {{"path", "C:\\defs\\.inc"}, {"text", "APPNAME: Dot\n"}},
                      {{"path", "C:\\defs\\x.inc\\inner.inc"}, {"text", "APPNAME: Inner\n"}},
                  })}});
    auto defs = load_defs("C:\\defs");
    ASSERT_TRUE(defs.has_value()) << defs.error().chain();
    std::vector<std::string> seen;
    for (const auto& d : *defs) seen.push_back(d.kind + " " + d.app_name.value_or("-") + " " + d.path);
    std::sort(seen.begin(), seen.end());  // the file system's own order is not ours to fix
    EXPECT_EQ(seen, (std::vector<std::string>{"EXC Baz C:\\defs\\baz.exc", "INC Foo C:\\defs\\Foo.INC",
                                              "INCEX Bar C:\\defs\\Bar.IncEx"}));
}

TEST(DefinitionFolder, AnUnreadableFileCostsOnlyItself) {
    auto m = TestMachine::create(json{{"files", json::array({
                                                   {{"path", "C:\\defs\\good.inc"}, {"text", "APPNAME: Good\n"}},
                                                   {{"path", "C:\\defs\\bad.inc"}, {"text", "APPNAME: Bad\n"}},
                                               })}});
    // The fault makes opening this one file fail while the folder can still be listed, so the scan
    // finds the name and then has to go on without it.
    platform::inject_fault("C:\\defs\\bad.inc", platform::FaultOp::Open, EACCES);
    ::testing::internal::CaptureStderr();
    auto defs = load_defs("C:\\defs");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(defs.has_value());
    ASSERT_EQ(defs->size(), 1u);
    EXPECT_EQ((*defs)[0].app_name, "Good");
    EXPECT_EQ(err, "skip C:\\defs\\bad.inc: Permission denied (os error 13)\n");

    // Read directly, the same file returns its error to the caller; it is the folder scan that
    // turns the error into a line on stderr.
    auto direct = read_definition_file("C:\\defs\\bad.inc");
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().os_code(), EACCES);
}

TEST(DefinitionFolder, AFolderThatCannotBeListedFails) {
    auto m = TestMachine::create(json{{"folders", json::array({"C:\\locked"})}});
    auto missing = load_defs("C:\\nowhere");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().os_code(), ENOENT);

    // C:\locked exists and is empty, so without this fault the scan would have nothing to report.
    // A listing error must not pass for an empty folder.
    platform::inject_fault("C:\\locked", platform::FaultOp::List, EACCES);
    auto locked = load_defs("C:\\locked");
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().os_code(), EACCES);
}

TEST(DefinitionFile, KindComesFromTheExtension) {
    auto m = TestMachine::create(json{{"files", json::array({
                                                   {{"path", "C:\\d\\README"}, {"text", "APPNAME: R\n"}},
                                                   {{"path", "C:\\d\\x.IncEx"}, {"text", ""}},
                                               })}});
    // A direct read accepts a name without an extension, which the folder scan would not pick up,
    // and still parses the content. Only the kind falls back to UNKNOWN.
    auto plain = read_definition_file("C:\\d\\README");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->kind, "UNKNOWN");
    EXPECT_EQ(plain->app_name, "R");
    auto incex = read_definition_file("C:\\d\\x.IncEx");
    ASSERT_TRUE(incex.has_value());
    EXPECT_EQ(incex->kind, "INCEX");
    EXPECT_TRUE(incex->entries.empty());
}

}  // namespace
}  // namespace kibrax::defs
