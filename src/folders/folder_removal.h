// Emptying the old folder after a user-folder move, without ever taking a
// file that did not reach the target as it is now.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kibrax::folders {

struct FileMark {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
};

// The files below a folder (relative path -> size and time), taken just
// before the copy.
using FolderSnapshot = std::map<std::string, FileMark>;
FolderSnapshot snapshot_files(std::string_view folder);

struct Removal {
    bool complete = true;  // every entry below the old folder is gone
    std::vector<std::string> warnings;
};

// Removes the entries below old_folder whose file is in the snapshot with
// the same size and time and whose copy in target has that size and time
// too (and, with compare_digests, the same SHA-256; a copy of another time
// must have the same SHA-256). Anything else (a file
// that appeared or changed since the snapshot, a link, a file that cannot
// be removed) stays with a warning, and so do the folders that hold it; the
// old folder itself always stays. Entries that cannot be read make the
// removal incomplete.
Removal remove_copied(std::string_view old_folder, std::string_view target, const FolderSnapshot& before,
                      bool compare_digests);

// Files of to that a copy of from would replace with other content: a file
// of from whose counterpart in to is a file of another size or SHA-256,
// unless that counterpart is still what an earlier copy wrote there (its
// relative path, ASCII-lowered, and SHA-256 in written). Paths in to, at
// most limit of them.
using WrittenDigests = std::set<std::pair<std::string, std::string>>;
std::vector<std::string> differing_targets(std::string_view from, std::string_view to, size_t limit,
                                           const WrittenDigests& written = {});

}  // namespace kibrax::folders
