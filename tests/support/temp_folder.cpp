/*
 * Makes a uniquely named folder with mkdtemp and ties its removal to the owning object. An empty
 * path_ means nothing is owned: both moves leave the source that way, and remove_folder returns at
 * once for it.
 */
#include "temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace kibrax::testing {

namespace stdfs = std::filesystem;

TempFolder::TempFolder(std::string_view prefix) {
    std::error_code ec;
    const stdfs::path base = stdfs::temp_directory_path(ec);
    std::string pattern = ((ec ? stdfs::path("/tmp") : base) / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("temporary folder " + pattern + ": " + std::strerror(errno));
    // mkdtemp has replaced the six X's in the buffer itself, so pattern now holds the real name.
    path_ = std::move(pattern);
}

TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
    if (this != &other) {
        remove_folder(path_);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempFolder::~TempFolder() { remove_folder(path_); }

std::string TempFolder::operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

void remove_folder(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    // Without owner rights the folder could not be listed or emptied.
    stdfs::permissions(path, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    // A folder a test made read-only would not stop root, but it would stop another user.
    for (auto it = stdfs::recursive_directory_iterator(path, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code skip;
        // Rights are added before the iterator steps into the folder. Links are left out so that a
        // target outside the tree keeps its mode.
        if (it->is_directory(skip) && !it->is_symlink(skip))
            stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add | stdfs::perm_options::nofollow,
                               skip);
    }
    stdfs::remove_all(path, ec);
}

}  // namespace kibrax::testing
