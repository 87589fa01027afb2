/*
 * Checks small text, ordering, drive letter and clock helpers against fixed inputs, most of them
 * edge cases. The tests share no state and can run in any order. The ordering tests call the
 * comparers directly or sort small lists with them, using local structs that have just the members
 * needed.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/clock.h"
#include "util/drive_letter.h"
#include "util/name_order.h"
#include "util/text.h"

namespace kibrax {
namespace {

TEST(UnicodeLower, FullMappingAndFinalSigma) {
    EXPECT_EQ(unicode_lower("ÉCOLE"), "école");
    EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");  // capital sigma at the end becomes final sigma
    // The result is i followed by a combining dot, three bytes from two, so lowercasing can make a
    // text longer.
    EXPECT_EQ(unicode_lower("İ"), "i̇");
}

TEST(TrimUnicode, UnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode("\u00a0\u2003 x y\t\n"), "x y");
    EXPECT_EQ(trim_unicode("   "), "");
    EXPECT_TRUE(is_blank(" \u3000 "));
    EXPECT_FALSE(is_blank(" a "));
}

TEST(Utf8, Validity) {
    EXPECT_TRUE(is_valid_utf8("ação"));
    EXPECT_FALSE(is_valid_utf8(std::string("a\xff", 2)));
    EXPECT_FALSE(is_valid_utf8(std::string("\xc3", 1)));
}

TEST(NameOrder, CaseInsensitiveBytewise) {
    EXPECT_TRUE(is_less_name_nocase("apple", "Banana"));
    EXPECT_TRUE(is_less_name_nocase("Banana", "banana2"));
    // Neither spelling is less than the other, so they count as equal in this order, and case
    // folding reaches beyond ASCII.
    EXPECT_FALSE(is_less_name_nocase("ÉCOLE", "école"));
    EXPECT_FALSE(is_less_name_nocase("école", "ÉCOLE"));
    EXPECT_TRUE(is_less_name_nocase("abc", "abcd"));
    EXPECT_FALSE(is_less_name_nocase("abcd", "abc"));
    // Non-ASCII bytes sort after ASCII ones.
    EXPECT_TRUE(is_less_name_nocase("zeta", "ábaco"));
}

struct Row { bool movable; std::string name; };
struct ScanEntry { bool is_dir; std::string name; };
struct RegRef { std::string hive, path, name, view; };

TEST(NameOrder, RowsEntriesAndRefs) {
    // Rows that are not movable come first, then names ignoring case: c, z, then a, B.
    std::vector<Row> rows = {{true, "a"}, {false, "z"}, {true, "B"}, {false, "c"}};
    std::stable_sort(rows.begin(), rows.end(), is_less_winget_row<Row>);
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"c", "z", "a", "B"}));

    std::vector<ScanEntry> entries = {{false, "a.txt"}, {true, "Zeta"}, {true, "alpha"}};
    std::stable_sort(entries.begin(), entries.end(), is_less_scan_entry<ScanEntry>);
    EXPECT_EQ(entries[0].name, "alpha");
    EXPECT_EQ(entries[1].name, "Zeta");
    EXPECT_EQ(entries[2].name, "a.txt");

    EXPECT_TRUE(is_less_reg_ref(RegRef{"HKCU", "x", "a", "64"}, RegRef{"HKLM", "a", "a", "32"}));
    // Paths compare by exact case: "A" is below "a", which settles it before the names z and a are
    // looked at.
    EXPECT_TRUE(is_less_reg_ref(RegRef{"HKLM", "A", "z", ""}, RegRef{"HKLM", "a", "a", ""}));
    // Only the view differs, and "32" against "64" does not make the first one less.
    EXPECT_FALSE(is_less_reg_ref(RegRef{"HKLM", "a", "n", "32"}, RegRef{"HKLM", "a", "n", "64"}));
}

TEST(ParseDriveLetter, Forms) {
    // A letter needs its colon, with or without a device prefix or surrounding spaces; a share, a
    // relative path or a digit gives nullopt.
    const std::pair<const char*, std::optional<char>> cases[] = {
        {"f:", 'F'},       {"F:\\", 'F'},       {"\\\\.\\F:", 'F'}, {"\\\\?\\f:", 'F'},
        {"F:\\Users", 'F'}, {"  f:  ", 'F'},    {"\\\\F:", 'F'},    {"F", std::nullopt},
        {"Fx", std::nullopt}, {"1:", std::nullopt}, {"", std::nullopt},
        {"\\\\server\\share", std::nullopt}, {"rel\\x", std::nullopt}, {"\\\\?\\", std::nullopt},
    };
    for (const auto& [text, letter] : cases) EXPECT_EQ(parse_drive_letter(text), letter) << text;
}

TEST(Clock, UnixNowIsCurrent) {
    const uint64_t now = unix_now();
    EXPECT_GT(now, 1700000000u);
    EXPECT_LT(clock_subsec_nanos(), 1000000000u);
}

}  // namespace
}  // namespace kibrax
