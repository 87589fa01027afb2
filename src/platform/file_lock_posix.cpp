#include "platform/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.h"

namespace kibrax::platform {

namespace {

// Whether the name still names the file open at fd: its holder may have
// removed it while this run waited for the lock.
bool still_named(int fd, const std::string& host) {
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) != 0 || ::stat(host.c_str(), &named) != 0) return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

Result<FileLock> FileLock::acquire(std::string_view path, Kind kind) {
    std::string host = KX_TRY(fs::host_path(path));
    for (;;) {
        const int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return fail(Error::os(errno, fmt::format("abrir {}", path)));
        // One open file description per lock, so threads of one process
        // exclude each other as processes do.
        const int op = kind == Kind::Shared ? LOCK_SH : LOCK_EX;
        while (::flock(fd, op) != 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(Error::os(err, fmt::format("travar {}", path)));
        }
        if (still_named(fd, host)) return FileLock(fd, std::move(host), kind);
        ::close(fd);
    }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        host_ = std::move(other.host_);
        kind_ = other.kind_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the description releases the lock
}

void FileLock::release_removing() {
    if (fd_ < 0) return;
    if (kind_ == Kind::Exclusive) (void)::unlink(host_.c_str());
    ::close(fd_);
    fd_ = -1;
}

}  // namespace kibrax::platform
