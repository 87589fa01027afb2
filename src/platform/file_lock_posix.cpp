#include "platform/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/fs.h"

namespace kibrax::platform {

Result<FileLock> FileLock::acquire(std::string_view path, Kind kind) {
    const std::string host = KX_TRY(fs::host_path(path));
    const int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Error::os(errno, fmt::format("abrir {}", path)));
    // One open file description per lock, so threads of one process exclude
    // each other as processes do.
    const int op = kind == Kind::Shared ? LOCK_SH : LOCK_EX;
    while (::flock(fd, op) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return fail(Error::os(err, fmt::format("travar {}", path)));
    }
    return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the description releases the lock
}

}  // namespace kibrax::platform
