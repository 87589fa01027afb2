// Advisory locks on a lock file, between threads and between processes.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace kibrax::platform {

class FileLock {
public:
    enum class Kind { Shared, Exclusive };
    // Creates the lock file if needed and waits until the lock is granted.
    // path is a Windows text or a host path. A lock file removed by its
    // holder while this call waited is not taken: the call starts again on
    // the file that now has the name.
    static Result<FileLock> acquire(std::string_view path, Kind kind);
    FileLock(FileLock&& other) noexcept : fd_(other.fd_), host_(std::move(other.host_)), kind_(other.kind_) {
        other.fd_ = -1;
    }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();  // releases the lock, the file stays

    // Removes the lock file while the lock is still held (an exclusive one:
    // no other run holds it then), then releases the lock; a run waiting on
    // the removed file starts again on a new one. A shared lock only ends.
    void release_removing();

private:
    FileLock(int fd, std::string host, Kind kind) : fd_(fd), host_(std::move(host)), kind_(kind) {}
    int fd_ = -1;
    std::string host_;
    Kind kind_ = Kind::Exclusive;
};

}  // namespace kibrax::platform
