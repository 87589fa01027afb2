// The big-file walk.
#include "cleanup/big_files.h"

#include <algorithm>

#include "platform/walk.h"
#include "platform/winpath.h"

namespace kibrax::cleanup {

namespace {

constexpr size_t kOpenDirs = 10;

using Clock = std::chrono::steady_clock;

// A budget longer than the clock can hold is no limit at all.
Clock::time_point deadline_after(std::chrono::seconds budget) {
    const Clock::time_point now = Clock::now();
    // A budget of zero or less gives a deadline that has already come, so the walk stops at its
    // first entry and nothing is found.
    if (budget.count() <= 0) return now;
    // Comparing in whole seconds comes before the addition because now + budget would overflow the
    // clock's finer ticks for a huge budget.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    if (budget >= room) return Clock::time_point::max();
    return now + budget;
}

}  // namespace

bool skip_system_dirs(std::string_view path) {
    static constexpr std::string_view kSkipped[] = {
        "\\Windows\\WinSxS",  "\\Windows\\System32", "\\Windows\\SysWOW64",
        "\\System Volume Information", "\\$RECYCLE.BIN", "\\Windows\\servicing",
    };
    // Only the folder itself matches: "C:\Windows\System32" does, "C:\Windows\System32\drivers"
    // does not. What lies deeper stays out because the walk never descends into the match.
    return std::any_of(std::begin(kSkipped), std::end(kSkipped), [&](std::string_view s) { return path.ends_with(s); });
}

bool is_system_file(std::string_view path) {
    const std::string lower = winpath::ascii_lower(path);
    return lower.ends_with("\\pagefile.sys") || lower.ends_with("\\hiberfil.sys") ||
           lower.ends_with("\\swapfile.sys") || lower.find("\\windows\\") != std::string::npos;
}

std::vector<BigFile> find_big_files(std::string_view root, uint64_t min_bytes, std::chrono::seconds budget,
                                    size_t limit) {
    const Clock::time_point deadline = deadline_after(budget);
    std::vector<BigFile> found;
    fs::WalkOptions options;
    options.include_root = false;
    options.max_open_dirs = kOpenDirs;
    options.descend = [](const fs::WalkEntry& e) { return !skip_system_dirs(e.path); };
    (void)fs::walk(root, options, [&](const fs::WalkEntry& e) {
        // The time is looked at once per entry; returning false ends the walk, while returning
        // true below merely passes over an entry.
        if (Clock::now() >= deadline) return false;
        if (e.kind != fs::Kind::File || e.size < min_bytes || skip_system_dirs(e.path)) return true;
        std::optional<uint64_t> modified;
        // Whole seconds, rounded down: 1,999,999,999 ns gives 1.
        if (e.mtime_ns >= 0) modified = uint64_t(e.mtime_ns / 1'000'000'000);
        found.push_back(BigFile{e.path, e.size, modified, is_system_file(e.path)});
        return true;
    });
    // Sorting must come before the cut, or the limit would keep the first files met instead of the
    // largest.
    std::stable_sort(found.begin(), found.end(), [](const BigFile& a, const BigFile& b) { return a.bytes > b.bytes; });
    if (found.size() > limit) found.resize(limit);
    return found;
}

}  // namespace kibrax::cleanup
