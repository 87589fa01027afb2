// The host calls the POSIX files of the file facade share.
#include "platform/host_io_posix.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "util/format.h"

namespace kibrax::fs::detail {

Status fault(std::string_view host, platform::FaultOp op) {
    // fault_for answers 0 when nothing is injected, which lets the caller go on to the real call.
    if (int e = platform::fault_for(host, op); e != 0) return os_fail(e);
    return {};
}

Status check_readonly_for_write(const std::string& host) {
    struct stat st;
    // stat follows links, so the target's mode decides. When it fails, as for a missing file, the
    // check passes and leaves the error to the write itself.
    if (::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0)
        return os_fail(EACCES);
    return {};
}

Kind kind_of(mode_t mode) {
    // Link can come out only for a mode read without following links.
    if (S_ISLNK(mode)) return Kind::Link;
    if (S_ISDIR(mode)) return Kind::Dir;
    if (S_ISREG(mode)) return Kind::File;
    return Kind::Other;
}

Stat to_stat(const struct stat& st) {
    Stat s;
    s.kind = kind_of(st.st_mode);
    s.size = s.kind == Kind::File ? uint64_t(st.st_size) : 0;
    // Seconds are widened before multiplying, so 1.5 s becomes 1500000000 without overflowing a
    // narrower time_t.
    s.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.readonly = (st.st_mode & S_IWUSR) == 0;
    return s;
}

FileVersion version_from(const struct stat& st) {
    FileVersion v;
    v.device = static_cast<uint64_t>(st.st_dev);
    v.inode = static_cast<uint64_t>(st.st_ino);
    v.size = static_cast<uint64_t>(st.st_size);
    v.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // The change time moves even when a program sets the modification time back.
    v.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return v;
}

Status write_all_fd(int fd, const char* buf, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_fail(errno);
        }
        buf += n;
        len -= size_t(n);
    }
    return {};
}

std::string temp_name_beside(const std::string& host) {
    // The process id separates processes and the atomic counter separates threads: for /a/b.txt,
    // process 12 gets /a/.kibrax-12-0.tmp, then /a/.kibrax-12-1.tmp.
    static std::atomic<unsigned> counter{0};
    size_t cut = host.rfind('/');
    std::string dir = cut == std::string::npos ? "" : host.substr(0, cut + 1);
    // Asked each time: a forked child names its files as its own.
    return fmt::format("{}.kibrax-{}-{}.tmp", dir, ::getpid(), counter++);
}

}  // namespace kibrax::fs::detail
