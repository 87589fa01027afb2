/*
 * Reads versions and folder identities from the host's stat data: an open file through its
 * descriptor, whatever its name now leads to, a path through lstat, so a final link gives nothing.
 */
#include "platform/file_version.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/host_io_posix.h"

namespace kibrax::fs {
using detail::version_from;

Result<FileVersion> version_of(const File& file) {
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) return fail(Error::os(errno));
    return version_from(st);
}

std::optional<FileVersion> version_at(std::string_view path) {
    auto host = host_path(path);
    if (!host.has_value()) return std::nullopt;
    struct stat st;
    if (::lstat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return version_from(st);
}

std::optional<FolderId> folder_id(std::string_view path) {
    auto host = host_path(path);
    if (!host.has_value()) return std::nullopt;
    struct stat st;
    if (::lstat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    // Size and times are left out because adding or removing entries changes them.
    return FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace kibrax::fs
