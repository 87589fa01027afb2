// Advisory locks on a lock file, between threads and between processes.
#pragma once

#include <string_view>

#include "util/error.h"

namespace kibrax::platform {

class FileLock {
public:
    enum class Kind { Shared, Exclusive };
    // Creates the lock file if needed and waits until the lock is granted.
    // path is a Windows text or a host path.
    static Result<FileLock> acquire(std::string_view path, Kind kind);
    FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();  // releases the lock

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kibrax::platform
