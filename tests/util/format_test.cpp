/*
 * Pins the exact text of byte counts and UTC times through tables of input and expected output,
 * printing the raw number when a row fails.
 */
#include "util/format.h"

#include <gtest/gtest.h>

namespace kibrax {
namespace {

TEST(FormatBytes, UnitsAndRounding) {
    // The unit follows the raw byte count and rounding comes after: 1048575 is under 1024 * 1024,
    // so it stays in KB and shows 1024.0. Counts past the TB step keep TB.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1099511627776ULL, "1.0 TB"},
        {1125899906842624ULL, "1024.0 TB"},
        {2251799813685248ULL, "2048.0 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

TEST(FormatUtcMinutes, CivilDates) {
    // Seconds are cut off, not rounded: 1703980799 is 23:59:59 and shows 23:59.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "1970-01-01 00:00 UTC"},
        {951782400, "2000-02-29 00:00 UTC"},
        {951782400 + 59, "2000-02-29 00:00 UTC"},
        {951782400 + 3600 + 60, "2000-02-29 01:01 UTC"},
        {1703980799, "2023-12-30 23:59 UTC"},
        {4102444800ULL, "2100-01-01 00:00 UTC"},
        {253402300799ULL, "9999-12-31 23:59 UTC"},
    };
    for (const auto& [secs, text] : cases) EXPECT_EQ(format_utc_minutes(secs), text) << secs;
}

TEST(FormatUtcSeconds, CivilDates) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {951782400, "2000-02-29 00:00:00 UTC"},
        {946684799, "1999-12-31 23:59:59 UTC"},
        {253402300799ULL, "9999-12-31 23:59:59 UTC"},
    };
    for (const auto& [secs, text] : cases) EXPECT_EQ(format_utc_seconds(secs), text) << secs;
}

}  // namespace
}  // namespace kibrax
