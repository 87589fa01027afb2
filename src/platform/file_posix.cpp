// fs::File on a POSIX host: one open file descriptor, answering the faults
// injected for its path.
#include "platform/fs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/faults.h"
#include "platform/host_io_posix.h"
#include "platform/machine.h"
#include "platform/path_mapping_posix.h"

namespace kibrax::fs {

using detail::check_readonly_for_write;
using detail::fault;
using detail::MtimeOnly;
using detail::os_fail;
using detail::temp_name_beside;
using detail::to_stat;
using detail::write_all_fd;
using platform::FaultOp;

Result<File> File::open(std::string_view path, Mode mode) {
    auto loc = KX_TRY(detail::locate(path));
    std::string host = std::move(loc.host);
    // Asked before the host is touched, so an injected failure neither creates nor truncates the
    // file.
    KX_TRY(fault(host, FaultOp::Open));
    // Windows opens a raw volume only for an administrator.
    if (loc.device && !platform::machine()->elevated()) return os_fail(EACCES);
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::Read: flags |= O_RDONLY; break;
        case Mode::CreateTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
        case Mode::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
        case Mode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
        case Mode::ReadWrite: flags |= O_RDWR | O_CREAT; break;
        case Mode::ReadWriteExisting: flags |= O_RDWR; break;
    }
    // Must come before the open, since O_TRUNC would already have emptied a read-only file. Read
    // changes nothing, and CreateNew fails on an existing file through O_EXCL, so neither needs
    // the check.
    if (mode != Mode::Read && mode != Mode::CreateNew) KX_TRY(check_readonly_for_write(host));
    int fd = ::open(host.c_str(), flags, 0644);
    if (fd < 0) return os_fail(errno);
    // Taken from the descriptor, not the path, so it describes the very file that was opened even
    // if the name changes hands meanwhile.
    struct stat st;
    Stat opened;
    if (::fstat(fd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            ::close(fd);
            // Windows refuses to open a folder as a file: access denied.
            return os_fail(EACCES);
        }
        opened = to_stat(st);
    }
    // The caller's text is kept as path_, while host_ is the key under which later faults are
    // looked up.
    return File(fd, std::string(path), std::move(host), opened);
}

Result<File> File::create_beside(std::string_view target) {
    std::string host = KX_TRY(host_path(target));
    KX_TRY(fault(host, FaultOp::Open));
    std::string tmp = temp_name_beside(host);
    // O_EXCL makes a name that is already taken fail instead of overwriting another writer's
    // temporary file.
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return os_fail(errno);
    Stat opened;
    opened.kind = Kind::File;
    // The two names differ on purpose: path_ is the temporary file, host_ the target, so faults
    // set for the target also strike here.
    return File(fd, tmp, std::move(host), opened);
}

Result<File> File::reopen_read() const {
    // Goes by path_ because host_ may name the target of create_beside, and opening that would
    // read the old content. The new File counts its read bytes from zero but keeps the first
    // opening's stat.
    std::string own = KX_TRY(host_path(path_));
    KX_TRY(fault(host_, FaultOp::Open));
    int fd = ::open(own.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_fail(errno);
    return File(fd, path_, host_, opened_);
}

// The atomic counter cannot be moved, so its value is loaded. The source gives up its descriptor,
// or its destructor would close the one now owned here.
File::File(File&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), host_(std::move(other.host_)),
      read_bytes_(other.read_bytes_.load()), written_bytes_(other.written_bytes_), opened_(other.opened_) {
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The file held until now is closed first, its close error dropped; the self-check above
        // keeps an object from closing its own descriptor.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        host_ = std::move(other.host_);
        read_bytes_ = other.read_bytes_.load();
        written_bytes_ = other.written_bytes_;
        opened_ = other.opened_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

// Clips len so an injected fault fires exactly after its byte count.
Status File::check_fault(int op, size_t& len, uint64_t done) {
    // With after_bytes 100, 60 bytes done and len 64, len shrinks to 40. The next call arrives
    // with 100 done and fails.
    auto hit = platform::find_fault(host_, FaultOp(op));
    if (!hit.has_value()) return {};
    if (done >= hit->after_bytes) return os_fail(hit->errno_code);
    len = size_t(std::min<uint64_t>(len, hit->after_bytes - done));
    return {};
}

void File::corrupt_if_asked(char* buf, size_t n) const {
    // An 'A' (0x41) comes back as 0xBE. At end of file n is 0 and the buffer is left alone.
    if (n != 0 && platform::find_fault(host_, FaultOp::Corrupt).has_value()) buf[0] = char(~buf[0]);
}

Result<size_t> File::read(char* buf, size_t len) {
    if (fd_ < 0) return os_fail(EBADF);
    // May shorten len, so the caller sees an ordinary short read first and the injected error on
    // its next call.
    KX_TRY(check_fault(int(FaultOp::Read), len, read_bytes_.load()));
    for (;;) {
        ssize_t n = ::read(fd_, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_fail(errno);
        read_bytes_ += uint64_t(n);
        corrupt_if_asked(buf, size_t(n));
        return size_t(n);
    }
}

Result<size_t> File::pread(char* buf, size_t len, uint64_t offset) {
    if (fd_ < 0) return os_fail(EBADF);
    // Shares its counter with read: a fault's limit is about the total bytes read through this
    // File, not about the offset asked for.
    KX_TRY(check_fault(int(FaultOp::Read), len, read_bytes_.load()));
    for (;;) {
        ssize_t n = ::pread(fd_, buf, len, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_fail(errno);
        read_bytes_ += uint64_t(n);
        corrupt_if_asked(buf, size_t(n));
        return size_t(n);
    }
}

Status File::write_all(const char* buf, size_t len) {
    if (fd_ < 0) return os_fail(EBADF);
    size_t allowed = len;
    KX_TRY(check_fault(int(FaultOp::Write), allowed, written_bytes_));
    KX_TRY(write_all_fd(fd_, buf, allowed));
    written_bytes_ += allowed;
    // With a limit of 100, 60 bytes written and a block of 64, 40 bytes reach the file. The second
    // check then finds the limit met and returns the error, leaving a partial write as a full disk
    // would.
    if (allowed < len) {
        // The fault lets only part of this block through.
        size_t rest = 0;
        KX_TRY(check_fault(int(FaultOp::Write), rest, written_bytes_));
    }
    return {};
}

Status File::seek(uint64_t offset) {
    if (::lseek(fd_, off_t(offset), SEEK_SET) < 0) return os_fail(errno);
    return {};
}

Result<uint64_t> File::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return os_fail(errno);
    // st_size says nothing of a block device's capacity, so the kernel is asked for it.
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0) return os_fail(errno);
        return bytes;
    }
    return uint64_t(st.st_size);
}

Status File::set_mtime(int64_t mtime_ns) {
    if (fd_ < 0) return os_fail(EBADF);
    KX_TRY(fault(host_, FaultOp::Write));
    const MtimeOnly times(mtime_ns);
    if (::futimens(fd_, times.times) != 0) return os_fail(errno);
    return {};
}

Status File::truncate(uint64_t size) {
    if (::ftruncate(fd_, off_t(size)) != 0) return os_fail(errno);
    return {};
}

Status File::sync() {
    if (::fsync(fd_) != 0) return os_fail(errno);
    return {};
}

Status File::close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Given up before the close, whose outcome does not matter here: Linux frees the number even
    // on an error, and a second close could hit a file another thread has just opened. Closing
    // again is a successful no-op.
    fd_ = -1;
    if (::close(fd) != 0) return os_fail(errno);
    return {};
}

void File::advise_sequential() {
    // Offset 0 with length 0 covers the whole file. The result is ignored, as a refused hint
    // changes no data read.
    if (fd_ >= 0) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

}  // namespace kibrax::fs
