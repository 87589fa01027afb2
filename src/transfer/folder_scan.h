// Folders measured within a time limit: one folder's files and bytes, and
// the immediate entries of a folder with their sizes for the folder-copy
// screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace kibrax::transfer {

// What a walk of a folder counted before its deadline.
struct FolderMeasure {
    uint64_t bytes = 0;    // of the files counted, saturating
    uint64_t files = 0;
    bool partial = false;  // the deadline cut the walk short
};
// The files below folder (links never followed) and their bytes, counted
// until deadline. A folder that cannot be read counts nothing; a deadline
// already past gives a partial measure of nothing.
FolderMeasure measure_folder(std::string_view folder, std::chrono::steady_clock::time_point deadline);

struct ScanEntry {
    std::string name;   // as on disk (its bytes need not be UTF-8)
    std::string path;   // the folder joined with the name
    bool is_dir = false;  // a folder that is not a link or junction
    uint64_t bytes = 0;   // a file or link: its size; a folder: the files counted below it
    uint64_t files = 0;   // 1 for a file or link
    bool partial = false; // the folder's walk stopped at the budget
    std::optional<uint64_t> modified;  // last write, Unix seconds; none before 1970

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("ScanEntry", field("name", &ScanEntry::name), field("path", &ScanEntry::path),
                      field("is_dir", &ScanEntry::is_dir), field("bytes", &ScanEntry::bytes),
                      field("files", &ScanEntry::files), field("partial", &ScanEntry::partial),
                      field("modified", &ScanEntry::modified));
    }
};

// The entries of dir, folders first, then by name (Unicode lower-cased).
// Sub-folders are walked (links never followed) until start + budget, a
// deadline shared by the whole call; a walk cut short is marked partial.
// Fails with "not a folder: {}" or "reading {}" (the listing failed);
// entries that cannot be read are left out.
Result<std::vector<ScanEntry>> count_folder(std::string_view dir, std::chrono::nanoseconds budget);

}  // namespace kibrax::transfer
