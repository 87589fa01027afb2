// What tells one version of a stored file from another: a rewrite of its
// bytes, a change of its times or a replacement under the same name changes
// at least one field (the change time moves on every write and rename and
// cannot be set back), so a digest taken of a file holds for as long as the
// file's version stays the one it was taken at.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/fs.h"
#include "util/error.h"

namespace kibrax::fs {

struct FileVersion {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const FileVersion&) const = default;
};

// The version of an open file.
Result<FileVersion> version_of(const File& file);
// The version of the regular file at path, links not followed; nothing when
// no regular file is there.
std::optional<FileVersion> version_at(std::string_view path);

// Which folder stands at a path: the same for as long as the path leads to
// that very folder, whatever is added to it or removed; another, or none,
// once a folder on the way was replaced (by a link, say) or moved. None
// also when the path's last component is a link or not a folder.
struct FolderId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FolderId&) const = default;
};
std::optional<FolderId> folder_id(std::string_view path);

}  // namespace kibrax::fs
