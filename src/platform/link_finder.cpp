// Link checks and folders held open, on a POSIX host.
#include "platform/link_finder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/case_index.h"
#include "platform/faults.h"
#include "platform/host_io_posix.h"
#include "platform/machine.h"
#include "platform/winpath.h"

namespace kibrax::fs {

using detail::fault;
using detail::os_fail;
using detail::to_stat;
using platform::FaultOp;

namespace {

// The host folder a path's walk starts from: its drive's root (what stands
// above a drive is the machine's, not the user's), or "/" for a host path.
std::string walk_root(std::string_view path) {
    // A Windows path whose drive the machine does not know falls through to "/", as a host path
    // does.
    if (!is_host_path(path)) {
        const winpath::Parsed p = winpath::parse(path);
        if (p.drive.has_value())
            if (const platform::DriveSpec* d = platform::machine()->drive(*p.drive); d != nullptr) return d->host_root;
    }
    return "/";
}

// Inode numbers repeat across file systems, so a folder is identified by device and inode
// together.
struct DirId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const DirId&) const = default;
};

std::optional<DirId> id_of(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return DirId{st.st_dev, st.st_ino};
}

}  // namespace

std::optional<std::string> LinkFinder::first_link(std::string_view target) const {
    // The target itself is looked at first, then each parent until none is left, so the link
    // returned is the one nearest the target.
    for (std::string at(target); !at.empty(); at = winpath::parent(at))
        if (is_reparse_point(at)) return at;
    return std::nullopt;
}

Result<HeldFolder> HeldFolder::open(std::string_view folder, Missing missing, std::string* link, std::string* made) {
    const std::string host = KX_TRY(host_path(folder));
    std::string root = walk_root(folder);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The path must lie under the root at a component boundary: root /m/C accepts /m/C/x but not
    // /m/Cx. For "/" the slash is already part of the root.
    if (host.compare(0, root.size(), root) != 0 || (host.size() > root.size() && root != "/" && host[root.size()] != '/'))
        return os_fail(ENOENT);
    // The root is opened without O_NOFOLLOW: a drive's root folder may itself be a link, and only
    // what lies below it is checked.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_fail(errno);
    std::string at = root;
    size_t i = root.size();
    while (i < host.size()) {
        while (i < host.size() && host[i] == '/') ++i;
        size_t end = host.find('/', i);
        if (end == std::string::npos) end = host.size();
        if (end == i) break;
        const std::string comp = host.substr(i, end - i);
        i = end;
        if (at.back() != '/') at += '/';
        at += comp;
        // O_NOFOLLOW guards just the last component of a path, so each component is opened on its
        // own, relative to the folder already held. The text in "at" serves only messages and
        // injected faults.
        int next = ::openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && missing == Missing::Create) {
            if (Status f = fault(at, FaultOp::Write); !f.has_value()) {
                ::close(fd);
                return fail(std::move(f.error()));
            }
            if (::mkdirat(fd, comp.c_str(), 0755) == 0) {
                // Only the first folder made is recorded, since later ones lie inside it.
                if (made != nullptr && made->empty()) *made = windows_path(at);
            } else if (errno != EEXIST) {
                // close may change errno, so the cause is saved first.
                const int e = errno;
                ::close(fd);
                return os_fail(e);
            }
            // EEXIST means another process put something there in the meantime. The same flags are
            // used again, so a link placed there is refused as well.
            next = ::openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            const int e = errno;
            struct stat st;
            // Opening a link with these flags may report ELOOP or ENOTDIR, and a plain file gives
            // ENOTDIR too, so the entry itself is looked at to tell them apart.
            const bool is_link = (e == ELOOP || e == ENOTDIR) && ::fstatat(fd, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISLNK(st.st_mode);
            ::close(fd);
            if (is_link) {
                const std::string where = windows_path(at);
                if (link != nullptr) *link = where;
                return fail("{} is a link", where);
            }
            return os_fail(e);
        }
        ::close(fd);
        fd = next;
    }
    return HeldFolder(fd, windows_path(host), host);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), host_(std::move(other.host_)) {
    // The source gives up the descriptor; otherwise both destructors would close the same number,
    // which may by then belong to another file.
    other.fd_ = -1;
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        host_ = std::move(other.host_);
        other.fd_ = -1;
    }
    return *this;
}

HeldFolder::~HeldFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::string HeldFolder::host_of(std::string_view name) const {
    return host_.back() == '/' ? fmt::format("{}{}", host_, name) : fmt::format("{}/{}", host_, name);
}

std::string HeldFolder::path_of(std::string_view name) const { return winpath::join(path_, name); }

std::optional<std::string> HeldFolder::stored_name(std::string_view name) const {
    struct stat st;
    // An exact match wins, which matters on a host folder that holds both a.txt and A.txt.
    if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::string(name);
    // The index of names kept per folder path serves while the path still
    // names the folder held; one swapped away is listed through the handle.
    struct stat held, named;
    if (::fstat(fd_, &held) == 0 && ::lstat(host_.c_str(), &named) == 0 && S_ISDIR(named.st_mode) &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        return find_without_case(host_, name);
    // Opening "." gives the listing its own read position, so each search starts at the first
    // entry and fd_ is undisturbed. Once fdopendir succeeds, closedir closes this descriptor; it
    // is closed by hand only when that call fails.
    const int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
    if (d == nullptr) {
        if (listing >= 0) ::close(listing);
        return std::nullopt;
    }
    std::optional<std::string> found;
    while (dirent* e = ::readdir(d))
        if (winpath::iequals_ascii(e->d_name, name)) {
            found = e->d_name;
            break;
        }
    ::closedir(d);
    return found;
}

std::string HeldFolder::resolve(std::string_view name) const {
    std::optional<std::string> stored = stored_name(name);
    // An unknown name is passed on as given: a lookup then fails with the system's own error, and
    // a rename uses it as the new name.
    return stored.has_value() ? std::move(*stored) : std::string(name);
}

Result<Stat> HeldFolder::stat(std::string_view name) const {
    const std::string n = resolve(name);
    KX_TRY(fault(host_of(n), FaultOp::Stat));
    struct stat st;
    if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
    return to_stat(st);
}

std::optional<FileVersion> HeldFolder::version(std::string_view name) const {
    const std::string n = resolve(name);
    struct stat st;
    // Links and folders have no version here, just as a missing entry has none.
    if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return detail::version_from(st);
}

Result<File> HeldFolder::create_new(std::string_view name) const {
    const std::string host = host_of(name);
    KX_TRY(fault(host, FaultOp::Open));
    // O_EXCL refuses only the exact spelling, so this look catches README when Readme is asked
    // for. O_EXCL in turn covers an entry of the exact name that appears after the look.
    if (stored_name(name).has_value()) return os_fail(EEXIST);
    const int fd = ::openat(fd_, std::string(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return os_fail(errno);
    Stat opened;
    opened.kind = Kind::File;
    return File(fd, path_of(name), host, opened);
}

Result<File> HeldFolder::open_read(std::string_view name) const {
    const std::string n = resolve(name);
    const std::string host = host_of(n);
    KX_TRY(fault(host, FaultOp::Open));
    const int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_fail(errno);
    struct stat st;
    // The check is made on the open descriptor, not the name, so it describes the very file that
    // will be read even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return os_fail(EACCES);
    }
    return File(fd, path_of(n), host, to_stat(st));
}

Status HeldFolder::remove_file(std::string_view name) const {
    const std::string n = resolve(name);
    KX_TRY(fault(host_of(n), FaultOp::Remove));
    struct stat st;
    if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
    // Folders are refused here by name of error; with flags 0 below, unlinkat takes a link away
    // and leaves its target alone.
    if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
    if (::unlinkat(fd_, n.c_str(), 0) != 0) return os_fail(errno);
    return {};
}

Status HeldFolder::rename(std::string_view from, std::string_view to) const {
    // The target is resolved as well: renaming to readme.txt where README.TXT stands replaces that
    // file and keeps its stored spelling, instead of leaving two names that differ only by case.
    const std::string src = resolve(from), dst = resolve(to);
    KX_TRY(fault(host_of(src), FaultOp::Rename));
    KX_TRY(fault(host_of(dst), FaultOp::Rename));
    struct stat from_st, to_st;
    if (::fstatat(fd_, src.c_str(), &from_st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
    // Folders are refused only when the target exists; a folder may still move to a free name. The
    // error is EISDIR when the target is a folder and EEXIST when a folder would land on a file.
    if (::fstatat(fd_, dst.c_str(), &to_st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISDIR(from_st.st_mode) || S_ISDIR(to_st.st_mode)))
        return os_fail(S_ISDIR(to_st.st_mode) ? EISDIR : EEXIST);
    if (::renameat(fd_, src.c_str(), fd_, dst.c_str()) != 0) return os_fail(errno);
    return {};
}

Status HeldFolder::rename_new(std::string_view from, std::string_view to) const {
    const std::string src = resolve(from);
    KX_TRY(fault(host_of(src), FaultOp::Rename));
    KX_TRY(fault(host_of(to), FaultOp::Rename));
    // This look finds a name that differs by case, which the flag below would let pass. The new
    // entry gets the spelling given in "to".
    if (stored_name(to).has_value()) return os_fail(EEXIST);
    const std::string dst(to);
    // The kernel checks and moves in one step, so a file that appears after the look above is not
    // overwritten. Only EINVAL and ENOSYS lead to the fallback; other errors are reported as they
    // are.
    if (::renameat2(fd_, src.c_str(), fd_, dst.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return os_fail(errno);
    // A file system without the flag: a hard link never replaces either.
    if (::linkat(fd_, src.c_str(), fd_, dst.c_str(), 0) != 0) return os_fail(errno);
    ::unlinkat(fd_, src.c_str(), 0);
    return {};
}

Status HeldFolder::remove_empty_tree(std::string_view name) const {
    const std::string top = resolve(name);
    KX_TRY(fault(host_of(top), FaultOp::Remove));
    // One folder on the way down. dirs holds its subfolders and next the index of the one to enter
    // next, so dirs[next - 1] is the one being worked on. fd is -1 while a deeper folder is open.
    struct Level {
        int fd = -1;
        DirId id;
        std::vector<std::string> dirs;
        size_t next = 0;
    };
    // Only the deepest folder is held open: a parent is found again through
    // "..", and taken only when it is the very folder left (its identity),
    // so depth costs no handles and no link is ever followed.
    auto enter = [](int parent, const std::string& child, Level& level) -> bool {
        level.fd = ::openat(parent, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (level.fd < 0) return false;
        std::optional<DirId> id = id_of(level.fd);
        // closedir closes the descriptor it was given, so the listing gets a duplicate and
        // level.fd stays open for the openat calls that follow.
        const int listing = ::dup(level.fd);
        DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
        if (!id.has_value() || d == nullptr) {
            if (listing >= 0 && d == nullptr) ::close(listing);
            ::close(level.fd);
            level.fd = -1;
            return false;
        }
        level.id = *id;
        while (dirent* e = ::readdir(d)) {
            const std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            if (e->d_type == DT_DIR) level.dirs.emplace_back(n);
            // Some file systems do not report a type in the listing, so the entry is asked for it
            // without following a link. A link is never added to dirs.
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(level.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) level.dirs.emplace_back(n);
            }
        }
        ::closedir(d);
        return true;
    };
    std::vector<Level> stack(1);
    if (!enter(fd_, top, stack[0])) {
        struct stat st;
        if (::fstatat(fd_, top.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) return os_fail(ENOTDIR);
        return os_fail(errno == 0 ? ENOENT : errno);
    }
    bool lost = false;  // a parent that is no longer the folder entered
    // For top/a/b the walk enters a, then b, finds nothing below b, returns to a and removes b,
    // then returns to top and removes a. Each folder is tried only after its own subfolders.
    while (!stack.empty() && !lost) {
        Level& cur = stack.back();
        if (cur.next < cur.dirs.size()) {
            Level child;
            const std::string name_below = cur.dirs[cur.next++];
            // A subfolder that cannot be entered is passed over. It stays in place, and so the
            // folders above it stay too.
            if (enter(cur.fd, name_below, child)) {
                ::close(cur.fd);
                cur.fd = -1;
                // push_back may move the stack's storage, which would leave cur dangling, so
                // cur.fd is closed and reset before it and the loop takes a new reference.
                stack.push_back(std::move(child));
            }
            continue;
        }
        // The top folder has no parent on the stack; it is removed after the loop, relative to
        // fd_.
        if (stack.size() == 1) break;
        // Back to the parent, then this folder goes if it is empty.
        Level& parent = stack[stack.size() - 2];
        const int up = ::openat(cur.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(cur.fd);
        // If the folder was moved, ".." leads somewhere else, and removing a name there could hit
        // an unrelated folder. An identity that cannot be read never equals the parent's, so it
        // stops the walk too.
        if (up < 0 || id_of(up) != std::optional<DirId>(parent.id)) {
            if (up >= 0) ::close(up);
            lost = true;
            break;
        }
        // The parent is open again and takes over the descriptor. The removal that follows may
        // fail, since a folder that still holds something is meant to stay.
        parent.fd = up;
        (void)::unlinkat(up, parent.dirs[parent.next - 1].c_str(), AT_REMOVEDIR);
        stack.pop_back();
    }
    // After a normal walk only the top folder's descriptor is left open here; levels marked -1 are
    // skipped.
    for (Level& l : stack)
        if (l.fd >= 0) ::close(l.fd);
    if (lost) return fail("{}: a folder below it was moved while it was emptied", path_of(top));
    // Anything left below makes this fail with ENOTEMPTY, which is how the caller learns that the
    // tree was not fully removed.
    if (::unlinkat(fd_, top.c_str(), AT_REMOVEDIR) != 0) return os_fail(errno);
    return {};
}

}  // namespace kibrax::fs
