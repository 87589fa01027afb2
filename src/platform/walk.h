// Recursive folder walks with the Windows rules: a folder before its contents
// (or contents first, when asked), entries in file-system order (fs::list's), links met
// below the root never followed (the root itself is followed when it is a
// link), entries that cannot be read passed over and reported to a caller
// that asks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "util/error.h"

namespace kibrax::fs {

struct WalkEntry {
    std::string path;      // root joined with rel ("/"-joined when the root is a host path)
    std::string rel;       // relative to the root, "\"-separated, "" for the root
    Kind kind = Kind::Missing;
    uint64_t size = 0;     // files only
    int64_t mtime_ns = 0;
    int depth = 0;         // 0 for the root
};

struct WalkProblem {
    std::string path;
    Error error;
};

enum class WalkOrder { FolderFirst, ContentsFirst };

struct WalkOptions {
    WalkOrder order = WalkOrder::FolderFirst;
    bool include_root = true;
    int max_depth = -1;            // -1: no limit
    size_t max_open_dirs = 64;     // folders held open at once
    // Return false to leave a folder's contents out (the folder itself is visited).
    std::function<bool(const WalkEntry&)> descend;
    // Unreadable entries go here when set; otherwise they are passed over silently.
    std::vector<WalkProblem>* problems = nullptr;
};

// Calls visit for every entry; visit returns false to stop the walk.
// Fails only when the root itself cannot be read.
Status walk(std::string_view root, const WalkOptions& options,
            const std::function<bool(const WalkEntry&)>& visit);

}  // namespace kibrax::fs
