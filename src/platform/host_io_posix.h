// The host calls the POSIX files of the file facade share: OS errors, the
// injected faults, stat records, whole writes and temporary names.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/faults.h"
#include "platform/file_version.h"
#include "platform/fs.h"

namespace kibrax::fs::detail {

inline Error os_error(int code) { return Error::os(code); }
inline std::unexpected<Error> os_fail(int code) { return std::unexpected(os_error(code)); }

// The fault injected for op on host, failing as the OS error it stands for.
Status fault(std::string_view host, platform::FaultOp op);
// A regular file without the owner's write bit refuses a write (EACCES), as
// a read-only file does on Windows, even to root.
Status check_readonly_for_write(const std::string& host);
Kind kind_of(mode_t mode);
Stat to_stat(const struct stat& st);
FileVersion version_from(const struct stat& st);
// Writes all len bytes, retrying after a signal.
Status write_all_fd(int fd, const char* buf, size_t len);
// A name of this process's own beside host: short, so that a long target
// name never makes it too long.
std::string temp_name_beside(const std::string& host);

// The times argument of utimensat/futimens that sets the modification time
// to mtime_ns (before 1970 too) and leaves the access time alone.
struct MtimeOnly {
    explicit MtimeOnly(int64_t mtime_ns) {
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        int64_t sec = mtime_ns / 1'000'000'000;
        int64_t nsec = mtime_ns % 1'000'000'000;
        if (nsec < 0) {
            nsec += 1'000'000'000;
            --sec;
        }
        times[1].tv_sec = time_t(sec);
        times[1].tv_nsec = long(nsec);
    }
    struct timespec times[2];
};

}  // namespace kibrax::fs::detail
