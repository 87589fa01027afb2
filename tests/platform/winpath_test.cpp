// Windows path texts: parsing, joining and comparing as text.
#include "platform/winpath.h"

#include <gtest/gtest.h>

namespace kibrax::winpath {
namespace {

struct ParseCase {
    const char* path;
    Prefix prefix;
    // Upper case whatever the case of the input; empty for UNC and relative paths and for device
    // names without a letter.
    std::optional<char> drive;
    const char* root;
    const char* rest;
};

TEST(WinPath, ParsesEveryPrefixForm) {
    const ParseCase cases[] = {
        {"C:\\Users\\ana", Prefix::None, 'C', "C:\\", "Users\\ana"},
        {"d:/apps/x", Prefix::None, 'D', "d:\\", "apps/x"},
        {"C:rel", Prefix::None, 'C', "C:", "rel"},
        {"\\Windows", Prefix::None, std::nullopt, "\\", "Windows"},
        {"rel\\x", Prefix::None, std::nullopt, "", "rel\\x"},
        {"\\\\?\\D:\\Apps", Prefix::Verbatim, 'D', "\\\\?\\D:\\", "Apps"},
        {"\\\\?\\UNC\\srv\\share\\x", Prefix::VerbatimUnc, std::nullopt, "\\\\?\\UNC\\srv\\share\\", "x"},
        {"\\\\.\\C:", Prefix::Device, 'C', "\\\\.\\C:", ""},
        {"\\\\.\\PhysicalDrive0", Prefix::Device, std::nullopt, "\\\\.\\PhysicalDrive0", ""},
        {"\\\\srv\\share\\dir\\f", Prefix::Unc, std::nullopt, "\\\\srv\\share\\", "dir\\f"},
        {"", Prefix::None, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Parsed p = parse(c.path);
        EXPECT_EQ(p.prefix, c.prefix);
        EXPECT_EQ(p.drive, c.drive);
        EXPECT_EQ(p.root, c.root);
        EXPECT_EQ(p.rest, c.rest);
    }
}

// C:x depends on the current folder of its drive and \x on the current drive, so neither is
// absolute although both start with part of a root.
TEST(WinPath, DriveLetterAndAbsoluteness) {
    EXPECT_EQ(drive_letter("c:\\x"), 'C');
    EXPECT_EQ(drive_letter("\\\\?\\e:\\x"), 'E');
    EXPECT_EQ(drive_letter("\\\\server\\share"), std::nullopt);
    EXPECT_EQ(drive_letter("1:\\x"), std::nullopt);
    EXPECT_TRUE(is_absolute("C:\\"));
    EXPECT_TRUE(is_absolute("\\\\srv\\s\\x"));
    EXPECT_TRUE(is_absolute("\\\\?\\C:\\x"));
    EXPECT_FALSE(is_absolute("C:x"));
    EXPECT_FALSE(is_absolute("\\x"));
    EXPECT_FALSE(is_absolute("x\\y"));
}

TEST(WinPath, JoinParentFileName) {
    // An absolute child replaces the base, while \x keeps only the base's drive. C: takes b
    // without a separator, since C:\b would name another place. If one side is empty the other
    // comes back unchanged.
    struct Case { const char* base; const char* child; const char* joined; };
    const Case joins[] = {
        {"C:\\a", "b", "C:\\a\\b"},
        {"C:\\a\\", "b", "C:\\a\\b"},
        {"C:\\", "b", "C:\\b"},
        {"C:", "b", "C:b"},
        {"C:\\a", "D:\\x", "D:\\x"},
        {"C:\\a\\b", "\\x", "C:\\x"},
        {"", "b", "b"},
        {"C:\\a", "", "C:\\a"},
        // A host path (KIBRAX_DATA_DIR=/srv/k) keeps the host's separator.
        {"/srv/k", "journal", "/srv/k/journal"},
        {"/srv/k/", "Microsoft\\WinGet", "/srv/k/Microsoft/WinGet"},
    };
    for (const auto& c : joins) EXPECT_EQ(join(c.base, c.child), c.joined) << c.base << " + " << c.child;

    struct Split { const char* path; const char* parent; const char* name; };
    const Split splits[] = {
        {"C:\\a\\b.txt", "C:\\a", "b.txt"},
        {"C:\\a", "C:\\", "a"},
        {"C:\\a\\b\\\\", "C:\\a", "b"},
        {"C:\\", "", ""},
        {"\\\\srv\\share\\x", "\\\\srv\\share\\", "x"},
        {"\\\\?\\D:\\Apps", "\\\\?\\D:\\", "Apps"},
        {"a\\b", "a", "b"},
        {"a", "", "a"},
    };
    for (const auto& c : splits) {
        EXPECT_EQ(parent(c.path), c.parent) << c.path;
        EXPECT_EQ(file_name(c.path), c.name) << c.path;
    }
}

TEST(WinPath, TrimComponentsAndVerbatim) {
    EXPECT_EQ(trim_trailing_separators("C:\\a\\\\"), "C:\\a");
    EXPECT_EQ(trim_trailing_separators("C:\\"), "C:\\");
    // Trimming must leave the root its own separator; from the doubled one only the extra goes.
    EXPECT_EQ(trim_trailing_separators("C:\\\\"), "C:\\");
    EXPECT_EQ(components("C:\\a\\\\b\\.\\c\\"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(components("\\\\srv\\share\\x\\y"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(strip_verbatim("\\\\?\\C:\\x"), "C:\\x");
    EXPECT_EQ(strip_verbatim("\\\\?\\UNC\\srv\\s\\x"), "\\\\srv\\s\\x");
    EXPECT_EQ(strip_verbatim("C:\\x"), "C:\\x");
}

// Only the 26 ASCII letters change case. In ÁGUA the Á stays while G, U and A become small, and so
// Ágata and ágata do not match.
TEST(WinPath, AsciiFoldingLeavesOtherLettersAlone) {
    EXPECT_EQ(ascii_lower("C:\\ÁGUA\\Ana"), "c:\\Água\\ana");
    EXPECT_EQ(ascii_upper("c:\\água\\Ana"), "C:\\áGUA\\ANA");
    EXPECT_TRUE(iequals_ascii("Program Files", "PROGRAM FILES"));
    EXPECT_FALSE(iequals_ascii("Ágata", "ágata"));
    EXPECT_TRUE(istarts_with_ascii("c:\\program files\\x", "C:\\Program Files"));
    EXPECT_FALSE(istarts_with_ascii("C:\\Prog", "C:\\Program"));
}

// A match must end at a separator or at the end of the path, so C:\Apps is not inside C:\App. A
// folder is within itself; ASCII case, slash direction, doubled separators and a verbatim prefix
// make no difference; an empty folder contains nothing.
TEST(WinPath, IsWithinStopsAtComponentBoundaries) {
    struct Case { const char* path; const char* folder; bool within; };
    const Case cases[] = {
        {"C:\\App\\x.exe", "C:\\App", true},
        {"c:\\app", "C:\\App\\", true},
        {"C:\\Apps\\svc.exe", "C:\\App", false},
        {"C:/App//sub/x", "C:\\app", true},
        {"C:\\x", "C:\\", true},
        {"D:\\x", "C:\\", false},
        {"\\\\?\\C:\\App\\x", "C:\\App", true},
        {"C:\\Ápp\\x", "C:\\ápp", false},
        {"C:\\x", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

// The rule a peer's path, a bundle's rel, an image entry and an archive
// member all pass before they are joined below a folder.
TEST(WinPath, SafeRelativePathStaysBelowItsFolder) {
    using F = RelativeFault;
    // out holds either outcome: the path rewritten with single backslashes, or the fault that
    // refuses it.
    struct Case {
        std::string_view rel;
        std::expected<std::string, F> out;
    };
    // Rooted is settled before the steps are looked at, so /a/../b is Rooted and not Step. C:/x is
    // Rooted, but C:x has no separator after the colon and falls under Step. Only the exact steps
    // . and .. are refused, so ... and ..z pass. The texts with a NUL need an explicit length:
    // without it the second would end at the NUL and pass as a.
    const Case cases[] = {
        {"a/b c/d.txt", "a\\b c\\d.txt"},
        {"a\\b", "a\\b"},
        {"payload/x\\y/..z", "payload\\x\\y\\..z"},
        {"...", "..."},
        {".a/x", ".a\\x"},
        {"a..b/c", "a..b\\c"},
        {"CON", "CON"},
        {"ção/ñ.txt", "ção\\ñ.txt"},
        {" a ", " a "},
        {"a//b", "a\\b"},
        {"a/", "a"},
        {"a\\/\\b\\\\", "a\\b"},
        {"", std::unexpected(F::Empty)},
        {"/etc/x", std::unexpected(F::Rooted)},
        {"\\x", std::unexpected(F::Rooted)},
        {"\\\\server\\x", std::unexpected(F::Rooted)},
        {"/", std::unexpected(F::Rooted)},
        {"C:/x", std::unexpected(F::Rooted)},
        {"z:\\x", std::unexpected(F::Rooted)},
        {"/a/../b", std::unexpected(F::Rooted)},
        {"C:x", std::unexpected(F::Step)},
        {"C:", std::unexpected(F::Step)},
        {"a:b", std::unexpected(F::Step)},
        {"dir/C:x", std::unexpected(F::Step)},
        {"..", std::unexpected(F::Step)},
        {"../x", std::unexpected(F::Step)},
        {"a/../b", std::unexpected(F::Step)},
        {"a\\..\\b", std::unexpected(F::Step)},
        {"a/..", std::unexpected(F::Step)},
        {".", std::unexpected(F::Step)},
        {"a/./b", std::unexpected(F::Step)},
        {"a/.", std::unexpected(F::Step)},
        {std::string_view("..\0x", 4), std::unexpected(F::Step)},
        {std::string_view("a\0b", 3), std::unexpected(F::Step)},
        {"a\rb", std::unexpected(F::Step)},
        {"a\nb", std::unexpected(F::Step)},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_relative_path(c.rel, EmptySteps::PassOver), c.out) << c.rel;
}

// The LAN protocol refuses a doubled or trailing separator outright; the
// other rules stay.
TEST(WinPath, SafeRelativePathCanRefuseEmptySteps) {
    using F = RelativeFault;
    // Only empty steps are judged differently: a//b and a/ are a Step here, where PassOver gave
    // a\b and a. A leading separator is still Rooted and an empty text still Empty.
    const std::pair<std::string_view, std::expected<std::string, F>> cases[] = {
        {"a/b\\c", "a\\b\\c"},
        {"a//b", std::unexpected(F::Step)},
        {"a/", std::unexpected(F::Step)},
        {"a\\\\b", std::unexpected(F::Step)},
        {"a/b\\", std::unexpected(F::Step)},
        {"/a", std::unexpected(F::Rooted)},
        {"../a", std::unexpected(F::Step)},
        {"", std::unexpected(F::Empty)},
    };
    for (const auto& [rel, out] : cases) EXPECT_EQ(safe_relative_path(rel, EmptySteps::Refuse), out) << rel;
}

}  // namespace
}  // namespace kibrax::winpath
