#include "platform/file_version.h"

#include <sys/stat.h>

#include <cerrno>

namespace kibrax::fs {
namespace {

FileVersion from(const struct stat& st) {
    FileVersion v;
    v.device = static_cast<uint64_t>(st.st_dev);
    v.inode = static_cast<uint64_t>(st.st_ino);
    v.size = static_cast<uint64_t>(st.st_size);
    v.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    v.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return v;
}

}  // namespace

Result<FileVersion> version_of(const File& file) {
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) return fail(Error::os(errno));
    return from(st);
}

std::optional<FileVersion> version_at(std::string_view path) {
    auto host = host_path(path);
    if (!host.has_value()) return std::nullopt;
    struct stat st;
    if (::lstat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return from(st);
}

std::optional<FolderId> folder_id(std::string_view path) {
    auto host = host_path(path);
    if (!host.has_value()) return std::nullopt;
    struct stat st;
    if (::lstat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace kibrax::fs
