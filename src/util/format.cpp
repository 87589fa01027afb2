/*
 * Turns byte counts and Unix seconds into display text. Both time formats share one calendar
 * conversion and differ only in whether the seconds are printed.
 */
#include "util/format.h"

#include <fmt/format.h>

namespace kibrax {

std::string format_bytes(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // 1536 bytes leave the loop at once as "1.5 KB". TB is the last unit, so 2048 TB stays "2048.0
    // TB".
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

namespace {
struct Civil {
    uint64_t year, month, day, secs;
};

// Day 11016 gives z 730484, era 4, doe 146096, yoe 399, doy 365 and mp 11, which is 29 February
// 2000.
Civil civil(uint64_t unix_seconds) {
    const uint64_t days = unix_seconds / 86400;
    const uint64_t secs = unix_seconds % 86400;
    // Civil date from days since 1970-01-01: eras of 400 years, March-based years.
    const uint64_t z = days + 719468;
    const uint64_t era = z / 146097;
    const uint64_t doe = z - era * 146097;
    const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    uint64_t year = yoe + era * 400;
    const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const uint64_t mp = (5 * doy + 2) / 153;
    const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    // Years are counted from March up to here, so January and February belong to the next calendar
    // year.
    if (month <= 2) ++year;
    return {year, month, day, secs};
}
}  // namespace

std::string format_utc_minutes(uint64_t unix_seconds) {
    Civil c = civil(unix_seconds);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", c.year, c.month, c.day, c.secs / 3600,
                       (c.secs % 3600) / 60);
}

std::string format_utc_seconds(uint64_t unix_seconds) {
    Civil c = civil(unix_seconds);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", c.year, c.month, c.day, c.secs / 3600,
                       (c.secs % 3600) / 60, c.secs % 60);
}

}  // namespace kibrax
