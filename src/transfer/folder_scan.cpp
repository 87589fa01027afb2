// Folder measurement: one listing, then bounded walks of the sub-folders.
#include "transfer/folder_scan.h"

#include <algorithm>
#include <limits>

#include "platform/fs.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "util/name_order.h"

namespace kibrax::transfer {

namespace {

// Negative times are turned away before the division, which truncates toward zero: -1 ns would
// otherwise come out as second 0. 1,999,999,999 ns gives 1.
std::optional<uint64_t> unix_seconds(int64_t mtime_ns) {
    if (mtime_ns < 0) return std::nullopt;
    return uint64_t(mtime_ns / 1'000'000'000);
}

// The room left above b is compared first, because a + b itself would wrap around to a small
// number.
uint64_t add_saturating(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

FolderMeasure measure_folder(std::string_view folder, std::chrono::steady_clock::time_point deadline) {
    FolderMeasure m;
    (void)fs::walk(folder, fs::WalkOptions{}, [&](const fs::WalkEntry& e) {
        // The clock is read before the entry is counted, so a deadline already past leaves both
        // counts at zero. partial is set only when an entry still turns up after the deadline; a
        // walk that ends by itself stays unmarked.
        if (std::chrono::steady_clock::now() > deadline) {
            m.partial = true;
            return false;
        }
        if (e.kind == fs::Kind::File) {
            m.files = add_saturating(m.files, 1);
            m.bytes = add_saturating(m.bytes, e.size);
        }
        return true;
    });
    return m;
}

Result<std::vector<ScanEntry>> count_folder(std::string_view dir, std::chrono::nanoseconds budget) {
    if (!fs::is_dir(dir)) return fail("not a folder: {}", dir);
    // One point in time for the whole call: folders late in the listing get only what the earlier
    // ones left over.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::vector<fs::DirEntry> listing = KX_TRY_CTX(fs::list(dir), "reading {}", dir);

    std::vector<ScanEntry> out;
    out.reserve(listing.size());
    for (const fs::DirEntry& item : listing) {
        std::string path = winpath::join(dir, item.name);
        auto meta = fs::stat(path);
        // An entry can vanish between the listing and this call, so it is skipped instead of
        // failing the whole scan.
        if (!meta.has_value()) continue;
        ScanEntry entry;
        entry.name = item.name;
        entry.path = path;
        entry.modified = unix_seconds(meta->mtime_ns);
        if (meta->kind != fs::Kind::Dir) {
            entry.bytes = meta->size;
            entry.files = 1;
        } else {
            entry.is_dir = true;
            const FolderMeasure m = measure_folder(path, deadline);
            entry.bytes = m.bytes;
            entry.files = m.files;
            entry.partial = m.partial;
        }
        out.push_back(std::move(entry));
    }
    // Sorting comes last, so the budget is spent in listing order, not in the order shown.
    std::stable_sort(out.begin(), out.end(), [](const ScanEntry& a, const ScanEntry& b) {
        return is_less_scan_entry(a, b);
    });
    return out;
}

}  // namespace kibrax::transfer
