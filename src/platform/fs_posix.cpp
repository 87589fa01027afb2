// The file facade on a POSIX host: whole files, folders, links, metadata and
// space. Paths reach the host through path_mapping_posix; fs::File is in
// file_posix.cpp.
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/faults.h"
#include "platform/host_io_posix.h"
#include "platform/listing_order.h"
#include "platform/machine.h"
#include "platform/path_mapping_posix.h"
#include "platform/winpath.h"

namespace kibrax::fs {

using detail::check_readonly_for_write;
using detail::fault;
using detail::kind_of;
using detail::locate;
using detail::MtimeOnly;
using detail::os_error;
using detail::os_fail;
using detail::temp_name_beside;
using detail::to_stat;
using detail::write_all_fd;
using platform::FaultOp;

namespace {

// A folder link's target text ends with "/"; a junction's with "/./". The
// markers keep what the link was made as even when its target is gone, and
// any host tool still follows them.
constexpr std::string_view kDirMark = "/";
// This text also ends with "/", so code that tells the two apart must test for it before kDirMark.
constexpr std::string_view kJunctionMark = "/./";

// readlink cuts a long target short without an error, so a result that fills the buffer counts as
// possibly cut and is read again at double the size. A 256-byte target fills the first buffer and
// is accepted on the second pass, at 512.
Result<std::string> read_link_text(const std::string& host) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(host.c_str(), buf.data(), buf.size());
        if (n < 0) return os_fail(errno);
        if (size_t(n) < buf.size()) {
            buf.resize(size_t(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// True for a name such as ".kibrax-4321-7.tmp" when process 4321 no longer exists. Here mid is
// "4321-7" and dash is 4; both sides of the dash must be non-empty and all digits.
bool is_leftover_temp(std::string_view name) {
    constexpr std::string_view head = ".kibrax-", tail = ".tmp";
    if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return false;
    const std::string_view mid = name.substr(head.size(), name.size() - head.size() - tail.size());
    const size_t dash = mid.find('-');
    // At most nine digits before the dash keeps the number within a 32-bit pid_t, so neither stol
    // nor the cast below can overflow.
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == mid.size() || dash > 9) return false;
    auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); };
    if (!digits(mid.substr(0, dash)) || !digits(mid.substr(dash + 1))) return false;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(mid.substr(0, dash))));
    // To kill, 0 means the caller's own process group, so it can't name an owner. Our own pid
    // marks a temp file that may still be in use.
    if (pid <= 0 || pid == ::getpid()) return false;
    // Signal 0 delivers nothing and only tests for the process. ESRCH alone proves it is gone;
    // EPERM means it runs under another user, and its file must stay.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Best effort: a folder that can't be listed is skipped and failed removals are ignored. Only
// files directly in the folder go, never links or subfolders, and an empty `also` adds no further
// names.
void remove_leftover_temps(std::string_view folder, const std::function<bool(std::string_view)>& also) {
    auto entries = list(folder);
    if (!entries.has_value()) return;
    for (const DirEntry& e : *entries)
        if (e.kind == Kind::File && (is_leftover_temp(e.name) || (also && also(e.name))))
            (void)remove_file(winpath::join(folder, e.name));
}

namespace {

// A rename changes the folder, not the file, so the folder itself is flushed for the new name to
// survive a power loss. "/a/b" opens "/a", "/b" opens "/" and a bare "b" opens ".".
Status sync_dir_of(const std::string& host) {
    size_t cut = host.rfind('/');
    std::string dir = cut == std::string::npos ? "." : (cut == 0 ? "/" : host.substr(0, cut));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_fail(errno);
    ::fsync(fd);
    ::close(fd);
    return {};
}

// Removes the entry `name` of the folder open at `dir`; `host` is its full
// path, for faults. Each folder is opened from the descriptor of the one
// holding it and never through a link, and each entry is removed relative to
// it: a folder swapped for a link while the tree goes takes nothing outside
// the tree with it.
Status remove_tree_at(int dir, const std::string& name, const std::string& host) {
    // Checked again for each entry, so a fault set on a path deep in the tree stops the removal
    // there, with earlier entries already gone.
    KX_TRY(fault(host, FaultOp::Remove));
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
    // Because the link itself was examined, a link to a folder lands here and is unlinked without
    // touching its target.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir, name.c_str(), 0) != 0) return os_fail(errno);
        return {};
    }
    // O_NOFOLLOW makes this fail if the entry became a link after the fstatat above.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_fail(errno);
    // On success the stream owns fd, which stays valid for the children until closedir closes it.
    // On failure fd is still ours to close.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        const int e = errno;
        ::close(fd);
        return os_fail(e);
    }
    // All names are collected before anything is removed, because what readdir returns while
    // entries disappear is unspecified.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    // Holds the first failure so that the folder is closed before it is returned; the remaining
    // siblings are then left alone.
    Status children;
    for (const auto& n : names)
        if (children = remove_tree_at(fd, n, host + "/" + n); !children.has_value()) break;
    ::closedir(d);
    KX_TRY(std::move(children));
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return os_fail(errno);
    return {};
}

// Splits the path into parent folder and last name for remove_tree_at. Trailing slashes go first,
// since "/tmp/x/" would otherwise give an empty name instead of "/tmp" and "x".
Status remove_tree_host(std::string host) {
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    const size_t cut = host.rfind('/');
    // The root has no parent to remove it from, and an empty path names nothing.
    if (host.empty() || host == "/") return os_fail(EINVAL);
    const std::string parent = cut == std::string::npos ? "." : cut == 0 ? "/" : host.substr(0, cut);
    const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return os_fail(errno);
    Status removed = remove_tree_at(dir, cut == std::string::npos ? host : host.substr(cut + 1), host);
    ::close(dir);
    return removed;
}

}  // namespace

// Describes the entry itself, so a link whose target is gone still succeeds. For links it also
// works out whether they stand for a folder.
Result<Stat> stat(std::string_view path) {
    std::string host = KX_TRY(host_path(path));
    KX_TRY(fault(host, FaultOp::Stat));
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) return os_fail(errno);
    Stat s = to_stat(st);
    if (s.kind == Kind::Link) {
        auto text = read_link_text(host);
        // The markers are consulted first because they answer without the target. An unreadable
        // link text is no error; the fields just keep their earlier values.
        if (text.has_value()) {
            s.junction = ends_with(*text, kJunctionMark);
            s.link_to_dir = s.junction || ends_with(*text, kDirMark);
        }
        struct stat target;
        // Only a link without a marker, such as one made by a host tool, needs its target
        // examined; if that is missing too, link_to_dir stays as it was.
        if (!s.link_to_dir && ::stat(host.c_str(), &target) == 0) s.link_to_dir = S_ISDIR(target.st_mode);
    }
    return s;
}

// Describes what a link leads to, so unlike stat it fails on a link whose target is missing.
Result<Stat> stat_follow(std::string_view path) {
    std::string host = KX_TRY(host_path(path));
    KX_TRY(fault(host, FaultOp::Stat));
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return os_fail(errno);
    return to_stat(st);
}

// Links are not followed: for a dangling link this is true while is_dir and is_file are both
// false. Any failure of stat, not just a missing entry, gives false.
bool exists(std::string_view path) { return stat(path).has_value(); }

bool is_dir(std::string_view path) {
    auto s = stat_follow(path);
    return s.has_value() && s->kind == Kind::Dir;
}

bool is_file(std::string_view path) {
    auto s = stat_follow(path);
    return s.has_value() && s->kind == Kind::File;
}

bool is_reparse_point(std::string_view path) {
    auto s = stat(path);
    return s.has_value() && s->kind == Kind::Link;
}

// Entries carry their own kind, so a link is reported as Kind::Link whatever it points to. "." and
// ".." are left out.
Result<std::vector<DirEntry>> list(std::string_view dir) {
    std::string host = KX_TRY(host_path(dir));
    KX_TRY(fault(host, FaultOp::List));
    DIR* d = ::opendir(host.c_str());
    if (d == nullptr) return os_fail(errno);
    std::vector<DirEntry> out;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        DirEntry entry;
        entry.name = std::string(n);
        switch (e->d_type) {
            case DT_DIR: entry.kind = Kind::Dir; break;
            case DT_REG: entry.kind = Kind::File; break;
            case DT_LNK: entry.kind = Kind::Link; break;
            // Some file systems don't fill in d_type, so the entry is examined directly. One that
            // vanished since readdir stays in the list as Kind::Missing.
            case DT_UNKNOWN: {
                struct stat st;
                std::string p = host + "/" + entry.name;
                entry.kind = ::lstat(p.c_str(), &st) == 0 ? kind_of(st.st_mode) : Kind::Missing;
                break;
            }
            default: entry.kind = Kind::Other;
        }
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    // readdir gives names in whatever order the file system keeps them. Where lists_sorted says so
    // they are put in ntfs_less order; elsewhere the host's order stands.
    if (detail::lists_sorted(host))
        std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return detail::ntfs_less(a.name, b.name); });
    return out;
}

// The size only reserves memory. Reading goes on until a read returns 0, so a file that grows, or
// reports size 0 as those under /proc do, is still read to its end.
Result<std::string> read_file(std::string_view path) {
    auto f = KX_TRY(File::open(path, File::Mode::Read));
    auto size = f.size();
    std::string out;
    if (size.has_value()) out.reserve(*size);
    char buf[1 << 16];
    for (;;) {
        size_t n = KX_TRY(f.read(buf, sizeof buf));
        if (n == 0) break;
        out.append(buf, n);
    }
    return out;
}

// Reads a regular file of at most max_bytes; exactly max_bytes is accepted. Kind and size are
// checked before the open, so that a FIFO, whose open can wait for a writer, is turned away first.
Result<std::string> read_document(std::string_view path, uint64_t max_bytes) {
    // Links followed: a document reached through a shortcut is still a document.
    const Stat st = KX_TRY(stat_follow(path));
    if (st.kind != Kind::File) return fail("{} is not a file", path);
    if (st.size > max_bytes) return fail("{} is larger than {} bytes", path, max_bytes);
    auto f = KX_TRY(File::open(path, File::Mode::Read));
    // The path may lead to something else by now, so the kind is checked again on the file
    // actually opened.
    if (f.opened_stat().kind != Kind::File) return fail("{} is not a file", path);
    std::string out;
    out.reserve(f.opened_stat().size);
    char buf[1 << 16];
    for (;;) {
        size_t n = KX_TRY(f.read(buf, sizeof buf));
        if (n == 0) break;
        // The file can grow after its size was taken, so the limit is applied to the bytes read.
        // With a limit of 100000, a chunk of 65536 passes and a further 40000 makes 105536 and
        // fails.
        if (out.size() + n > max_bytes) return fail("{} is larger than {} bytes", path, max_bytes);
        out.append(buf, n);
    }
    return out;
}

// Truncates in place, so a failure part way leaves a shortened file; write_file_atomic keeps the
// old content instead. The result of close is returned so that an error reported there reaches the
// caller.
Status write_file(std::string_view path, std::string_view bytes) {
    auto f = KX_TRY(File::open(path, File::Mode::CreateTruncate));
    KX_TRY(f.write_all(bytes.data(), bytes.size()));
    return f.close();
}

// Writes a temp file, flushes it, renames it over the target and flushes the folder, in that
// order. Others see either the old content or the new, never a mixture.
Status write_file_atomic(std::string_view path, std::string_view bytes, Readers readers) {
    std::string host = KX_TRY(host_path(path));
    KX_TRY(fault(host, FaultOp::Open));
    // rename needs write permission on the folder, not on the file it replaces, so without this
    // check a read-only file would be replaced.
    KX_TRY(check_readonly_for_write(host));
    // It must lie in the target's folder, because rename can't cross file systems.
    std::string tmp = temp_name_beside(host);
    const mode_t mode = readers == Readers::OwnerOnly ? 0600 : 0644;
    // O_EXCL refuses a name that already exists instead of writing into another writer's file. The
    // mode is set at creation, so an OwnerOnly file is at no time readable by others.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return os_fail(errno);

    // For failures while fd is still open. The Error is built before the call, so close and unlink
    // can't overwrite the errno it came from.
    auto cleanup = [&](Error e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    // As for a streamed write, a fault set to break after more bytes than
    // this file holds lets it through.
    if (auto hit = platform::find_fault(host, FaultOp::Write); hit && (hit->after_bytes == 0 || bytes.size() > hit->after_bytes)) {
        // With after_bytes 10 and 25 bytes to write, 10 reach the temp file before the error. With
        // after_bytes 0 even an empty write fails.
        size_t pass = std::min<uint64_t>(hit->after_bytes, bytes.size());
        (void)write_all_fd(fd, bytes.data(), pass);
        return cleanup(os_error(hit->errno_code));
    }
    if (auto w = write_all_fd(fd, bytes.data(), bytes.size()); !w.has_value()) return cleanup(w.error());
    // The data must be on disk before the rename, or a crash could leave the new name on a file
    // with missing content.
    if (::fsync(fd) != 0) return cleanup(os_error(errno));
    ::close(fd);
    if (::rename(tmp.c_str(), host.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return os_fail(e);
    }
    // The new content is already in place here, so a failure from this step does not mean the old
    // file is still there.
    return sync_dir_of(host);
}

std::vector<Status> sync_files(const std::vector<std::string>& paths) {
    return sync_files(paths.size(), [&](size_t i) { return File::open(paths[i], File::Mode::Read); });
}

// Flushes each volume once instead of each file: a thousand files on one device need one syncfs.
// outcome[i] belongs to index i and starts as success. `open` may be called a second time for the
// same index, so it must be repeatable.
std::vector<Status> sync_files(size_t count, const std::function<Result<File>(size_t)>& open) {
    std::vector<Status> outcome(count);
    struct Volume {
        File first;  // held open: its volume's flush goes through it
        std::vector<size_t> members;
    };
    std::vector<std::pair<dev_t, Volume>> volumes;
    for (size_t i = 0; i < count; ++i) {
        Result<File> f = open(i);
        if (!f.has_value()) {
            outcome[i] = fail(std::move(f.error()));
            continue;
        }
        struct stat st;
        if (::fstat(f->fd(), &st) != 0) {
            outcome[i] = os_fail(errno);
            continue;
        }
        // Files are grouped by device number. The first file seen on a device is kept for the
        // flush, and later ones add only their index.
        auto v = std::find_if(volumes.begin(), volumes.end(), [&](const auto& e) { return e.first == st.st_dev; });
        if (v == volumes.end())
            volumes.emplace_back(st.st_dev, Volume{std::move(*f), {i}});
        else
            v->second.members.push_back(i);
    }
    for (auto& [dev, volume] : volumes) {
        // A failed syncfs doesn't say which file was affected, so each member, the first included,
        // is opened again and synced alone to get its own result.
        if (::syncfs(volume.first.fd()) == 0) continue;
        for (size_t i : volume.members) {
            Result<File> f = open(i);
            outcome[i] = f.has_value() ? f->sync() : Status(fail(std::move(f.error())));
        }
    }
    return outcome;
}

Status append_file(std::string_view path, std::string_view bytes) {
    auto f = KX_TRY(File::open(path, File::Mode::Append));
    KX_TRY(f.write_all(bytes.data(), bytes.size()));
    return f.close();
}

// A folder that already exists counts as success, also when reached through a link, because stat
// follows it. Anything else in the way gives EEXIST.
Status create_dir(std::string_view path) {
    std::string host = KX_TRY(host_path(path));
    KX_TRY(fault(host, FaultOp::Write));
    if (::mkdir(host.c_str(), 0755) == 0) return {};
    // Saved because the stat below can overwrite errno.
    int e = errno;
    struct stat st;
    if (e == EEXIST && ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_fail(e);
}

Status create_dirs(std::string_view path) {
    std::string host = KX_TRY(host_path(path));
    KX_TRY(fault(host, FaultOp::Write));
    struct stat st;
    if (::stat(host.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return os_fail(EEXIST);
    }
    // Makes each prefix in turn: "/a/b/c" gives "/a", "/a/b" and "/a/b/c". Starting at 1 skips the
    // leading slash, whose prefix would be empty. Folders made before a failure remain.
    for (size_t i = 1; i <= host.size(); ++i) {
        if (i != host.size() && host[i] != '/') continue;
        std::string part = host.substr(0, i);
        if (::mkdir(part.c_str(), 0755) == 0) continue;
        int e = errno;
        // An existing parent is expected here, and so is a folder that another process made since
        // the first check.
        if (e == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return os_fail(e);
    }
    return {};
}

// Removes a link itself, not its target. Folders are refused explicitly, as the error unlink gives
// for them differs between systems.
Status remove_file(std::string_view path) {
    std::string host = KX_TRY(host_path(path));
    KX_TRY(fault(host, FaultOp::Remove));
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) return os_fail(errno);
    if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
    if (::unlink(host.c_str()) != 0) return os_fail(errno);
    return {};
}

Status remove_dir(std::string_view path) {
    std::string host = KX_TRY(host_path(path));
    KX_TRY(fault(host, FaultOp::Remove));
    // As RemoveDirectory does, a junction or folder link goes, its target stays.
    auto st = stat(path);
    // A link to a file, or a path that stat fails on, goes on to rmdir, which refuses anything but
    // an empty folder.
    if (st.has_value() && st->kind == Kind::Link && st->link_to_dir) {
        if (::unlink(host.c_str()) != 0) return os_fail(errno);
        return {};
    }
    if (::rmdir(host.c_str()) != 0) return os_fail(errno);
    return {};
}

// No fault check is needed here, since remove_tree_at makes one for the top entry before touching
// it.
Status remove_tree(std::string_view path) {
    std::string host = KX_TRY(host_path(path));
    return remove_tree_host(host);
}

Status rename(std::string_view from, std::string_view to) {
    auto src = KX_TRY(locate(from));
    auto dst = KX_TRY(locate(to));
    KX_TRY(fault(src.host, FaultOp::Rename));
    KX_TRY(fault(dst.host, FaultOp::Rename));
    // Two drives may share one host file system, where the host's rename would succeed, so the
    // drive letters decide.
    if (src.drive != dst.drive) return os_fail(EXDEV);
    // For example, "readme.txt" to "README.txt" can resolve to one existing entry, and renaming
    // that to itself would change nothing.
    if (src.host == dst.host) {
        // A change of letter case only: the destination's last component as written.
        std::string name = winpath::file_name(to);
        size_t cut = dst.host.rfind('/');
        if (name.empty() || cut == std::string::npos) return {};
        dst.host = dst.host.substr(0, cut + 1) + name;
        if (dst.host == src.host) return {};
    }
    // Windows replaces a file, never a folder: a folder moved onto any
    // existing entry, or anything onto a folder, fails.
    struct stat from_st, to_st;
    if (::lstat(src.host.c_str(), &from_st) != 0) return os_fail(errno);
    // The host would let a folder replace an empty folder, so this is ruled out first. A folder
    // onto a file gives EEXIST, anything onto a folder EISDIR; other pairs go on and replace the
    // target.
    if (::lstat(dst.host.c_str(), &to_st) == 0 && (S_ISDIR(from_st.st_mode) || S_ISDIR(to_st.st_mode)))
        return os_fail(S_ISDIR(to_st.st_mode) ? EISDIR : EEXIST);
    if (::rename(src.host.c_str(), dst.host.c_str()) != 0) return os_fail(errno);
    return {};
}

// Moves only to an unused name; an existing target gives EEXIST. The kernel makes the check and
// the move in one step, so nothing created in between is overwritten.
Status rename_new(std::string_view from, std::string_view to) {
    auto src = KX_TRY(locate(from));
    auto dst = KX_TRY(locate(to));
    KX_TRY(fault(src.host, FaultOp::Rename));
    KX_TRY(fault(dst.host, FaultOp::Rename));
    if (src.drive != dst.drive) return os_fail(EXDEV);
    if (::renameat2(AT_FDCWD, src.host.c_str(), AT_FDCWD, dst.host.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Just these two errors mean that the flag or the call isn't supported; any other is the real
    // outcome.
    if (errno != EINVAL && errno != ENOSYS) return os_fail(errno);
    // A file system without the flag: a hard link never replaces either.
    struct stat st;
    if (::lstat(src.host.c_str(), &st) != 0) return os_fail(errno);
    // Folders can't be hard-linked, so the fallback can't move them.
    if (S_ISDIR(st.st_mode)) return os_fail(EINVAL);
    // Both names refer to the file until the old one is unlinked, so its content is reachable
    // throughout.
    if (::link(src.host.c_str(), dst.host.c_str()) != 0) return os_fail(errno);
    ::unlink(src.host.c_str());
    return {};
}

Status set_mtime(std::string_view path, int64_t mtime_ns) {
    std::string host = KX_TRY(host_path(path));
    KX_TRY(fault(host, FaultOp::Write));
    const MtimeOnly times(mtime_ns);
    if (::utimensat(AT_FDCWD, host.c_str(), times.times, 0) != 0) return os_fail(errno);
    return {};
}

// Read-only drops all three write bits, but clearing it gives back only the owner's: 0664 becomes
// 0444 and then 0644. Links are followed, so the target's mode changes.
Status set_readonly(std::string_view path, bool readonly) {
    std::string host = KX_TRY(host_path(path));
    KX_TRY(fault(host, FaultOp::Write));
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return os_fail(errno);
    mode_t mode = st.st_mode & 07777;
    mode = readonly ? mode_t(mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) : mode_t(mode | S_IWUSR);
    if (::chmod(host.c_str(), mode) != 0) return os_fail(errno);
    return {};
}

// OwnerOnly strips all group and other bits, and the other choice adds read bits alone: 0755
// becomes 0700 and then 0744.
Status set_readers(std::string_view path, Readers readers) {
    std::string host = KX_TRY(host_path(path));
    KX_TRY(fault(host, FaultOp::Write));
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return os_fail(errno);
    mode_t mode = st.st_mode & 07777;
    mode = readers == Readers::OwnerOnly ? mode_t(mode & ~mode_t(S_IRWXG | S_IRWXO))
                                         : mode_t(mode | S_IRUSR | S_IRGRP | S_IROTH);
    if (::chmod(host.c_str(), mode) != 0) return os_fail(errno);
    return {};
}

Result<std::string> canonical(std::string_view path) {
    std::string host = KX_TRY(host_path(path));
    KX_TRY(fault(host, FaultOp::Stat));
    // Resolves links and dots, and fails unless the whole path exists. Given a null buffer,
    // realpath allocates the result, which must be released with free.
    char* real = ::realpath(host.c_str(), nullptr);
    if (real == nullptr) return os_fail(errno);
    std::string out(real);
    std::free(real);
    return windows_path(out);
}

namespace {
// Absolute targets are mapped to host paths. A relative one is resolved from the link's own folder
// when followed, so only its separators change: "..\data\x" becomes "../data/x".
Result<std::string> link_target_text(std::string_view target) {
    if (winpath::is_absolute(target) || (!target.empty() && target[0] == '/')) return host_path(target);
    std::string t(target);
    for (char& c : t) c = c == '\\' ? '/' : c;
    return t;
}

// Stores the text as given; the target need not exist, but an existing entry at `link` makes it
// fail.
Status make_link(const std::string& text, std::string_view link) {
    std::string host = KX_TRY(host_path(link));
    KX_TRY(fault(host, FaultOp::Write));
    if (::symlink(text.c_str(), host.c_str()) != 0) return os_fail(errno);
    return {};
}
}  // namespace

Status create_symlink(std::string_view target, std::string_view link, bool to_dir) {
    // Trailing slashes are removed first, or a file link written as "x/" would later be taken for
    // a folder link. The marker is then added only for to_dir.
    std::string text = KX_TRY(link_target_text(target));
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (to_dir) text += kDirMark;
    return make_link(text, link);
}

Status create_junction(std::string_view target, std::string_view link) {
    if (!winpath::is_absolute(target) && (target.empty() || target[0] != '/'))
        return fail("{}: a junction needs an absolute target", target);
    // "/srv/x" is stored as "/srv/x/./", from which stat sets both junction and link_to_dir.
    std::string text = KX_TRY(host_path(target));
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    text += kJunctionMark;
    return make_link(text, link);
}

Result<std::string> read_link(std::string_view link) {
    std::string host = KX_TRY(host_path(link));
    KX_TRY(fault(host, FaultOp::Stat));
    std::string text = KX_TRY(read_link_text(host));
    // Takes off what the create functions added: "/srv/x/./" gives "/srv/x" and "../data/" gives
    // "../data". The length test in the loop keeps a lone "/".
    if (ends_with(text, kJunctionMark))
        text.resize(text.size() - kJunctionMark.size());
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // Only absolute text goes back through the path mapping; relative text gets its separators
    // turned, the reverse of link_target_text.
    if (!text.empty() && text[0] == '/') return windows_path(text);
    for (char& c : text) c = c == '/' ? '\\' : c;
    return text;
}

// Figures set for the drive win over measured ones, each on its own: a drive with only total_bytes
// set still gets its free space from the host. With both set the host isn't asked.
Result<Space> space(std::string_view path) {
    auto loc = KX_TRY(locate(path));
    const platform::DriveSpec* d = loc.drive != 0 ? platform::machine()->drive(loc.drive) : nullptr;
    Space s;
    bool need_measure = d == nullptr || !d->total_bytes || !d->free_bytes;
    if (need_measure) {
        // The nearest existing folder tells the file system.
        std::string probe = d != nullptr ? d->host_root : loc.host;
        struct statvfs v;
        // Climbs while the path is missing: "/mnt/a/b" tries "/mnt/a", then "/mnt", then "/". Any
        // error other than ENOENT ends the search.
        while (::statvfs(probe.c_str(), &v) != 0) {
            if (errno != ENOENT || probe == "/" || probe.empty()) return os_fail(errno);
            size_t cut = probe.rfind('/');
            probe = cut == 0 || cut == std::string::npos ? "/" : probe.substr(0, cut);
        }
        // statvfs counts blocks in units of f_frsize, so 1000 blocks of 4096 are 4096000 bytes.
        // Widening first keeps the product in 64 bits.
        s.total = uint64_t(v.f_blocks) * v.f_frsize;
        s.free = uint64_t(v.f_bfree) * v.f_frsize;
    }
    if (d != nullptr && d->total_bytes) s.total = *d->total_bytes;
    if (d != nullptr && d->free_bytes) s.free = *d->free_bytes;
    return s;
}

}  // namespace kibrax::fs
