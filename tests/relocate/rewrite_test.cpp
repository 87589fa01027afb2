/*
 * Checks that mentions of a program's old folder are moved to its new one in plain text, config
 * files, shortcuts, command links and junctions. The tests start with the text rule and then go
 * through the callers that apply it to real storage. Tests that touch files run on a TestMachine,
 * which takes Windows paths and keeps the files in a folder of the host. The shortcut tests also
 * need a FakePowerShell alive during the call, because the script is run by whatever "powershell"
 * comes first on PATH.
 */
#include "relocate/rewrite.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/faults.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "support/test_machine.h"

namespace kibrax::relocate {
namespace {

// The old root may start anywhere in the text, but it must end at a boundary: the rows accept the
// end of the text, a backslash, a comma or a semicolon, and refuse a letter, digit, dot, hyphen or
// underscore. Case is ignored for ASCII only, so É does not match é. A trailing backslash on
// either root makes no difference, and a root that is empty or just backslashes matches nothing.
TEST(ReplaceRootPrefix, TheOneRule) {
    // An empty out means that nothing was replaced, which is a different answer from a string
    // equal to the input.
    struct Case { const char* text; const char* old_root; const char* new_root; std::optional<std::string> out; };
    const Case cases[] = {
        {"c:\\program files\\app\\app.exe", "C:\\Program Files\\App", "D:\\Apps\\App", "D:\\Apps\\App\\app.exe"},
        {"C:\\Program Files\\App2\\x.exe", "C:\\Program Files\\App", "D:\\Apps\\App", std::nullopt},
        {"C:\\Program Files\\App.old", "C:\\Program Files\\App", "D:\\Apps\\App", std::nullopt},
        {"\"C:\\Program Files\\App\\a.exe\" /x", "C:\\Program Files\\App", "D:\\A", "\"D:\\A\\a.exe\" /x"},
        {"C:\\Program Files\\App", "C:\\Program Files\\App", "D:\\Apps\\App", "D:\\Apps\\App"},
        {"C:\\Program Files\\App,0", "C:\\Program Files\\App", "D:\\Apps\\App", "D:\\Apps\\App,0"},
        {"C:\\App\\bin", "C:\\App\\", "D:\\X\\", "D:\\X\\bin"},
        {"C:\\App-2\\x", "C:\\App", "D:\\X", std::nullopt},
        {"C:\\App_old", "C:\\App", "D:\\X", std::nullopt},
        {"C:\\App.bak", "C:\\App", "D:\\X", std::nullopt},
        {"C:\\Apps", "C:\\App", "D:\\X", std::nullopt},
        {"C:\\App;C:\\App\\lib", "C:\\App", "D:\\X", "D:\\X;D:\\X\\lib"},
        {"xC:\\App\\y", "C:\\App", "D:\\X", "xD:\\X\\y"},
        {"c:\\APP\\a\\MixedCase", "C:\\App", "D:\\X", "D:\\X\\a\\MixedCase"},
        {"C:\\Éa\\x", "C:\\éa", "D:\\X", std::nullopt},
        {"C:\\App2;C:\\App", "C:\\App", "D:\\X", "C:\\App2;D:\\X"},
        {"\\\\x", "\\\\", "D:\\X", std::nullopt},
        {"anything", "", "D:\\X", std::nullopt},
    };
    // The input text is printed on a failure, as it is what tells the rows apart.
    for (const auto& c : cases) EXPECT_EQ(replace_root_prefix(c.text, c.old_root, c.new_root), c.out) << c.text;
}

TEST(Utf16Helpers, UnitsAndLatin1) {
    // The length 5 is passed because a plain literal would end at its first zero byte. Low byte
    // first, 41 00 gives 0x0041 and 01 02 gives 0x0201; the lone 03 has no partner and is dropped.
    EXPECT_EQ(bytes_to_utf16_units(std::string("A\0\x01\x02\x03", 5), false),
              (std::vector<uint16_t>{0x0041, 0x0201}));
    // With the flag true the high byte comes first, so 00 41 gives the same 0x0041.
    EXPECT_EQ(bytes_to_utf16_units(std::string("\0A", 2), true), (std::vector<uint16_t>{0x0041}));
    // The seven bytes are three two-byte pairs and a lone x. The pairs give C, : and é, with E9
    // turned into its two UTF-8 bytes, and the x leaves no trace.
    EXPECT_EQ(latin1_to_utf8(std::string("C\0:\0\xe9\0x", 7)), "C:é");
}

// GoogleTest builds a new fixture for each test, so the tests can all use the same f.ini without
// seeing each other's bytes.
class ConfigFiles : public ::testing::Test {
protected:
    testing::TestMachine m = testing::TestMachine::create();
    // Writes the bytes, runs one rewrite and returns what is on disk afterwards. The expected
    // count is of replacements, not of files: the Latin-1 case names the root three times but
    // counts 2, since App2 is another folder.
    std::string rewrite(const std::string& bytes, uint64_t expect_count) {
        m.write("C:\\cfg\\f.ini", bytes);
        // The new root has letters outside ASCII, so text written back in the wrong encoding would
        // show up in the bytes.
        auto r = rewrite_config_file("C:\\cfg\\f.ini", "C:\\Program Files\\App", "D:\\Apps\\Ção");
        EXPECT_TRUE(r.has_value());
        // ASSERT macros cannot be used in a function that returns a value, so the test carries on
        // after a failed call; 99 then stands for the count and fails the comparison too.
        EXPECT_EQ(r.value_or(99), expect_count);
        return m.read("C:\\cfg\\f.ini");
    }
    // Takes ASCII only: each character becomes its own byte and a zero byte, in the order asked
    // for, after the matching byte order mark.
    static std::string utf16(std::string_view ascii, bool be) {
        std::string out = be ? "\xFE\xFF" : "\xFF\xFE";
        for (char c : ascii) out += be ? std::string{'\0', c} : std::string{c, '\0'};
        return out;
    }
};

TEST_F(ConfigFiles, EachEncodingIsWrittenBackInItsOwn) {
    // UTF-8 with its mark.
    EXPECT_EQ(rewrite("\xEF\xBB\xBFpath=C:\\Program Files\\App\\x\n", 1), "\xEF\xBB\xBFpath=D:\\Apps\\Ção\\x\n");
    // UTF-16LE and BE keep their marks and byte order; the odd last byte is lost.
    std::string le = rewrite(utf16("p=c:\\program files\\app\\y", false) + "Z", 1);
    // The expected bytes are built unit by unit from a UTF-16 literal, so the host's own byte
    // order plays no part. Ç is 0x00C7 and is stored as C7 00.
    std::string expect_le = "\xFF\xFE";
    for (char16_t c : std::u16string(u"p=D:\\Apps\\Ção\\y")) {
        expect_le += static_cast<char>(c & 0xFF);
        expect_le += static_cast<char>(c >> 8);
    }
    EXPECT_EQ(le, expect_le);
    std::string be = rewrite(utf16("C:\\Program Files\\App", true), 1);
    // Four bytes are enough here: the mark FE FF, then 00 44 for the D of the new root. This shows
    // that the mark was kept and that the new text is big-endian as well.
    EXPECT_EQ(be.substr(0, 4), std::string("\xFE\xFF\0D", 4));
    // Latin-1 bytes: replaced byte-wise, other bytes kept, the new root as UTF-8.
    EXPECT_EQ(rewrite("caf\xe9=C:\\PROGRAM FILES\\APP;C:\\Program Files\\App2;C:\\Program Files\\App", 2),
              "caf\xe9=D:\\Apps\\Ção;C:\\Program Files\\App2;D:\\Apps\\Ção");
}

// A file with no match counts as a success with 0 replacements, not as an error.
TEST_F(ConfigFiles, AFileWithoutTheOldRootIsNotWritten) {
    m.write("C:\\cfg\\f.ini", "nothing here");
    // The time set is in 2001, so a write of any kind, even of the same bytes, would move it and
    // fail the last check.
    ASSERT_TRUE(fs::set_mtime("C:\\cfg\\f.ini", 1'000'000'000'000'000'000LL).has_value());
    auto r = rewrite_config_file("C:\\cfg\\f.ini", "C:\\Program Files\\App", "D:\\X");
    EXPECT_EQ(r.value(), 0u);
    EXPECT_EQ(fs::stat("C:\\cfg\\f.ini")->mtime_ns, 1'000'000'000'000'000'000LL);
}

TEST_F(ConfigFiles, ReadAndWriteFailuresAreTheSystemsErrors) {
    auto missing = rewrite_config_file("C:\\cfg\\none.ini", "C:\\A", "D:\\A");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    // The content has to hold the old root. With nothing to replace there would be no write, and
    // the injected fault would not be met.
    m.write("C:\\cfg\\f.ini", "C:\\A\\x");
    platform::inject_fault("C:\\cfg\\f.ini", platform::FaultOp::Write, EACCES);
    auto denied = rewrite_config_file("C:\\cfg\\f.ini", "C:\\A", "D:\\A");
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().message(), "Permission denied (os error 13)");
}

TEST_F(ConfigFiles, AWriteThatFailsPartWayLeavesTheFileAsItWas) {
    // The match stands in the first line and the padding takes the content past 4096 bytes, so a
    // write cut short would lose bytes that the comparison with before can see.
    const std::string before = "path=C:\\A\\x\nother=" + std::string(4096, 'y') + "\n";
    m.write("C:\\cfg\\f.ini", before);
    platform::inject_fault("C:\\cfg\\f.ini", platform::FaultOp::Write, ENOSPC, 100);
    auto r = rewrite_config_file("C:\\cfg\\f.ini", "C:\\A", "D:\\A");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "No space left on device (os error 28)");
    EXPECT_EQ(m.read("C:\\cfg\\f.ini"), before);
    std::vector<std::string> names;
    // The folder is listed on the host itself, so a temporary or partial file left beside f.ini
    // would appear in names and fail the test.
    for (const auto& e : std::filesystem::directory_iterator(m.host("C:\\cfg"))) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"f.ini"});
}

// The script's text depends on the mode alone; the roots reach it through environment variables,
// so no path has to be quoted inside the script.
TEST(ShortcutScript, TemplateSlots) {
    const std::string report = shortcut_script_text(false);
    const std::string apply = shortcut_script_text(true);
    // rfind with position 0 tries only the start of the text, so a result of 0 means "begins
    // with".
    EXPECT_EQ(report.rfind("$ErrorActionPreference = 'Stop'\n$old = $env:KIBRAX_OLD\n", 0), 0u);
    EXPECT_NE(report.find("$roots = @(\"$env:APPDATA\\Microsoft\\Windows\\Start Menu\", "
                          "\"$env:ProgramData\\Microsoft\\Windows\\Start Menu\", \"$env:USERPROFILE\\Desktop\", "
                          "\"$env:PUBLIC\\Desktop\", \"$env:APPDATA\\Microsoft\\Internet Explorer\\Quick Launch\")\n"),
              std::string::npos);
    // The four backslashes are two in the script, which the regex class reads as one. The old root
    // must therefore be followed by the end, a backslash, a slash or a comma, which keeps C:\App
    // from matching C:\App2.
    EXPECT_NE(report.find("$pattern = '^' + [regex]::Escape($old) + '(?=$|[\\\\/,])'\n"), std::string::npos);
    EXPECT_NE(report.find("      if ('no' -eq 'yes') {\n      } else {\n"), std::string::npos);
    EXPECT_NE(apply.find("      if ('yes' -eq 'yes') {\n      $newEsc = "), std::string::npos);
    EXPECT_NE(apply.find("      Write-Output (\"fixed|\" + $lnkPath + \"|\" + $t + \"|\" + $lnk.TargetPath)\n      } else {"),
              std::string::npos);
    EXPECT_EQ(report.back(), '}');
    EXPECT_EQ(report.substr(report.size() - 5), "  }\n}");
}

// A hit line is split at its first two bars only. The new target is not in the line: it is worked
// out from the old target and the two roots.
TEST(ShortcutHits, Parsing) {
    auto hit = parse_shortcut_hit("hit|C:\\a.lnk|C:\\App\\a.exe", "C:\\App", "D:\\X");
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->lnk, "C:\\a.lnk");
    EXPECT_EQ(hit->old_target, "C:\\App\\a.exe");
    EXPECT_EQ(hit->new_target, "D:\\X\\a.exe");
    // A line without a target field is still a hit and leaves both targets empty.
    auto bare = parse_shortcut_hit("hit|C:\\a.lnk", "C:\\App", "D:\\X");
    EXPECT_EQ(bare->old_target, "");
    EXPECT_EQ(bare->new_target, "");
    // Bars after the second one stay in the target, so x|y comes back whole.
    EXPECT_EQ(parse_shortcut_hit("hit|C:\\a.lnk|x|y", "C:\\App", "D:\\X")->old_target, "x|y");
    // The first word must be exactly "hit": "fixed" lines and other letter cases are refused, and
    // so is a "hit" with no path after it.
    EXPECT_FALSE(parse_shortcut_hit("fixed|C:\\a.lnk|x|y", "C:\\App", "D:\\X").has_value());
    EXPECT_FALSE(parse_shortcut_hit("HIT|C:\\a.lnk|x", "C:\\App", "D:\\X").has_value());
    EXPECT_FALSE(parse_shortcut_hit("hit", "C:\\App", "D:\\X").has_value());
}

// Puts the stand-in PowerShell first on PATH for one test.
class FakePowerShell {
public:
    FakePowerShell() {
        // Built beside this test program.
        const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tools/fake-shortcut-shell";
        std::filesystem::create_symlink(exe, bin_ / "powershell");
        // The value is copied into a string at once, because the pointer from getenv may not
        // survive the change of PATH that follows.
        old_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        platform::set_process_env("PATH", bin_.path() + ":" + old_path_);
    }
    // The destructor's body runs before the members are destroyed, so PATH has stopped naming bin_
    // by the time that folder object goes.
    ~FakePowerShell() {
        platform::set_process_env("PATH", old_path_);
    }

private:
    testing::TempFolder bin_{"kibrax-ps"};
    std::string old_path_;
};

// One file for each case: a match in all three fields, a match in the working folder alone under
// an upper-case extension, the neighbour App2, and a .txt with a matching target that must be
// passed over for its extension.
constexpr const char* kShortcuts = R"({"files": [
  {"path": "C:\\Users\\ana\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\App\\App.lnk",
   "text": "target=C:\\Program Files\\App\\app.exe\nworkdir=C:\\Program Files\\App\nicon=C:\\Program Files\\App\\app.exe,0\n"},
  {"path": "C:\\Users\\ana\\Desktop\\Work.LNK",
   "text": "target=C:\\Windows\\notepad.exe\nworkdir=c:\\program files\\app\\data\nicon=\n"},
  {"path": "C:\\Users\\Public\\Desktop\\Other.lnk",
   "text": "target=C:\\Program Files\\App2\\b.exe\nworkdir=\nicon=\n"},
  {"path": "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\notes.txt",
   "text": "target=C:\\Program Files\\App\\app.exe\n"}
]})";

TEST(ShortcutRefs, FoundAndRewrittenThroughTheScript) {
    auto m = testing::TestMachine::create(kShortcuts);
    FakePowerShell ps;
    // The old root is given with a trailing backslash here and without one in the rewrite below;
    // both must find the same two shortcuts.
    auto refs = find_shortcut_refs("C:\\Program Files\\App\\", "D:\\Apps\\App");
    ASSERT_TRUE(refs.has_value()) << refs.error().chain();
    ASSERT_EQ(refs->size(), 2u);
    // Sorting makes the indexes below independent of the order in which folders are searched:
    // AppData comes before Desktop.
    std::sort(refs->begin(), refs->end(), [](auto& a, auto& b) { return a.lnk < b.lnk; });
    EXPECT_EQ((*refs)[0].lnk, "C:\\Users\\ana\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\App\\App.lnk");
    EXPECT_EQ((*refs)[0].new_target, "D:\\Apps\\App\\app.exe");
    // Only the working folder names the old root: the target stays as it is.
    EXPECT_EQ((*refs)[1].old_target, "C:\\Windows\\notepad.exe");
    EXPECT_EQ((*refs)[1].new_target, "C:\\Windows\\notepad.exe");

    auto fixed = rewrite_shortcuts("C:\\Program Files\\App", "D:\\Apps\\App");
    ASSERT_TRUE(fixed.has_value()) << fixed.error().chain();
    // Shortcuts are counted, not fields: App.lnk has three fields changed and Work.LNK one, which
    // makes 2.
    EXPECT_EQ(*fixed, 2u);
    EXPECT_EQ(m.read("C:\\Users\\ana\\Desktop\\Work.LNK"),
              "target=C:\\Windows\\notepad.exe\nworkdir=D:\\Apps\\App\\data\nicon=\n");
    EXPECT_EQ(m.read("C:\\Users\\Public\\Desktop\\Other.lnk"), "target=C:\\Program Files\\App2\\b.exe\nworkdir=\nicon=\n");
}

TEST(ShortcutRefs, ScriptFailuresAndAMissingPowerShell) {
    auto m = testing::TestMachine::create(kShortcuts);
    {
        FakePowerShell ps;
        // An empty old root makes the script end with code 2, and its error output becomes the
        // tail of the message.
        auto empty = find_shortcut_refs("", "D:\\X");
        ASSERT_FALSE(empty.has_value());
        EXPECT_EQ(empty.error().message(),
                  "o powershell recusou o comando (exit code: 2): Write-Error: KIBRAX_OLD nao foi passado");
        m.write("C:\\Users\\ana\\Desktop\\Locked.lnk", "target=C:\\Program Files\\App\\a.exe\nlocked=1\n");
        auto locked = rewrite_shortcuts("C:\\Program Files\\App", "D:\\X");
        ASSERT_FALSE(locked.has_value());
        // Only the start is compared, as the rest is the script's own error text with the
        // shortcut's path in it.
        EXPECT_EQ(locked.error().message().rfind("o powershell recusou o comando (exit code: 1): ", 0), 0u);
    }
    const std::string old_path = std::getenv("PATH");
    platform::set_process_env("PATH", "/nonexistent");
    auto absent = find_shortcut_refs("C:\\Program Files\\App", "D:\\X");
    // PATH is put back before the checks, since a failed ASSERT leaves the test at once and would
    // pass the broken PATH on to later tests.
    platform::set_process_env("PATH", old_path);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().message(), "chamar o powershell para os atalhos");
}

TEST(CommandAliasLinks, FoundSortedAndRetargeted) {
    auto m = testing::TestMachine::create(R"({
      "folders": ["D:\\Apps\\App\\bin"],
      "files": [{"path": "D:\\Apps\\App\\tool.exe", "text": "x"},
                {"path": "C:\\Users\\ana\\AppData\\Local\\Microsoft\\WinGet\\Links\\plain.exe", "text": "x"}],
      "links": [
        {"path": "C:\\Users\\ana\\AppData\\Local\\Microsoft\\WinGet\\Links\\tool.exe", "target": "C:\\Program Files\\App\\tool.exe", "type": "file"},
        {"path": "C:\\Users\\ana\\AppData\\Local\\Microsoft\\WinGet\\Links\\bin", "target": "C:\\Program Files\\App\\bin", "type": "dir"},
        {"path": "C:\\Users\\ana\\AppData\\Local\\Microsoft\\WindowsApps\\other.exe", "target": "C:\\Program Files\\App2\\o.exe", "type": "file"}
      ]})");
    // Two of the four entries qualify: plain.exe is not a link and other.exe points into App2. The
    // result is sorted by link path, so bin comes before tool.exe.
    auto refs = find_link_refs("C:\\Program Files\\App", "D:\\Apps\\App");
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].link, "C:\\Users\\ana\\AppData\\Local\\Microsoft\\WinGet\\Links\\bin");
    EXPECT_EQ(refs[1].new_target, "D:\\Apps\\App\\tool.exe");

    auto r = retarget_links("C:\\Program Files\\App", "D:\\Apps\\App");
    EXPECT_EQ(r.count, 2u);
    EXPECT_TRUE(r.errors.empty());
    // refs was filled before the links were changed, so its new_target doubles as the promise that
    // is checked here.
    EXPECT_EQ(fs::read_link(refs[1].link).value(), "D:\\Apps\\App\\tool.exe");
    // A link to a folder must stay one after it is retargeted; Windows keeps file links and folder
    // links apart.
    EXPECT_TRUE(fs::stat(refs[0].link)->link_to_dir);
    EXPECT_TRUE(find_link_refs("C:\\Program Files\\App", "D:\\Apps\\App").empty());
}

TEST(Junctions, MadeAndRemovedWithoutTouchingTheTarget) {
    auto m = testing::TestMachine::create(R"({"files": [{"path": "D:\\Apps\\App\\a.txt", "text": "keep"}],
                                               "folders": ["C:\\Plain"]})");
    ASSERT_TRUE(make_junction("C:\\Program Files\\App", "D:\\Apps\\App").has_value());
    EXPECT_TRUE(is_reparse_point("C:\\Program Files\\App"));
    EXPECT_EQ(m.read("C:\\Program Files\\App\\a.txt"), "keep");
    // Only the junction may go. A removal that followed it would delete a.txt in the target, which
    // is read again below.
    ASSERT_TRUE(remove_junction("C:\\Program Files\\App").has_value());
    EXPECT_FALSE(fs::exists("C:\\Program Files\\App"));
    EXPECT_EQ(m.read("D:\\Apps\\App\\a.txt"), "keep");

    auto plain = remove_junction("C:\\Plain");
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().message(), "C:\\Plain não é uma junction NTFS");
    EXPECT_TRUE(fs::is_dir("C:\\Plain"));
    EXPECT_FALSE(is_reparse_point("C:\\nowhere"));

    // An existing folder is not replaced by a junction, even when it is empty.
    auto occupied = make_junction("C:\\Plain", "D:\\Apps\\App");
    ASSERT_FALSE(occupied.has_value());
    EXPECT_EQ(occupied.error().message(), "criando junction NTFS C:\\Plain");
}

}  // namespace
}  // namespace kibrax::relocate
