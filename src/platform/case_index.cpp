#include "platform/case_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/winpath.h"

namespace kibrax::fs {

namespace {

// Folders kept at once; the least recently used one is let go beyond.
constexpr size_t kMaxFolders = 256;
constexpr uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
// How often a lookup looks whether a read of the notices under way has
// ended before it waits for it asleep.
constexpr int kTurns = 256;
// The longest notice the host hands over: a read that leaves this much room
// unused has taken every notice there was.
constexpr size_t kLongestNotice = sizeof(inotify_event) + NAME_MAX + 1;

// Local file systems, where every change of a folder, whoever makes it, is
// notified to a watch on it.
bool notified_locally(int dir_fd) {
    struct statfs fs;
    if (::fstatfs(dir_fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case TMPFS_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// The path by which the host reaches an open folder itself, whatever its
// own path leads to now.
std::string held_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Lists an open folder (fd stays open); none when it cannot be listed.
DIR* list_open(int fd) {
    const int again = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (again < 0) return nullptr;
    DIR* d = ::fdopendir(again);
    if (d == nullptr) ::close(again);
    return d;
}

std::vector<std::string> list_find(DIR* d, std::string_view name, bool first) {
    if (d == nullptr) return {};
    std::vector<std::string> found;
    while (dirent* e = ::readdir(d)) {
        if (winpath::iequals_ascii(e->d_name, name)) {
            found.emplace_back(e->d_name);
            if (first) break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

// Folders kept exact by one notification handle. Lookups run side by side:
// they share the lock on the names and the read of the notices, one read
// serving every lookup that began before it.
class CaseIndex {
public:
    // A fork made while another thread looks a name up must not leave the
    // child's locks held by a thread the child does not have.
    void before_fork() {
        drain_mu_.lock();
        map_mu_->lock();
    }
    void after_fork_parent() {
        map_mu_->unlock();
        drain_mu_.unlock();
    }
    void after_fork_child() {
        // The child shares the parent's notification handle: reading it would
        // take the parent's notifications, so the child makes its own.
        forget();
        unavailable_ = false;
        // The names' lock is held by the parent's thread, which only the
        // parent can let go of: the child takes a new one (the old is left).
        map_mu_ = new std::shared_mutex;
        drain_mu_.unlock();
    }

    // The stored names equal to name without case in the folder at a path;
    // with first, at most one.
    std::vector<std::string> find_all(const std::string& folder, std::string_view name, bool first) {
        const char* path = folder.empty() ? "/" : folder.c_str();
        if (!ready()) return list_find(::opendir(path), name, first);
        const std::string key = winpath::ascii_lower(name);
        fresh();
        {
            std::shared_lock lock(*map_mu_);
            // Renewed at each lookup, as the path may lead to another folder
            // by now. Added to, never replaced: replacing the mask of a watch
            // there already clears it for a moment, and a change made in that
            // moment is never notified.
            const int wd = ::inotify_add_watch(fd_, path, kWatched | IN_MASK_ADD);
            if (wd < 0) {
                lock.unlock();
                return list_find(::opendir(path), name, first);
            }
            if (auto it = folders_.find(wd); it != folders_.end()) {
                if (it->second->exact) return answer(*it->second, key, first);
            }
        }
        // First seen, or known not to be exact: held open while it is listed,
        // so that the names listed are those of the folder watched.
        const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return {};
        std::vector<std::string> out = held_find(fd, nullptr, key, name, first);
        ::close(fd);
        return out;
    }

    std::vector<std::string> find_all(const CaseFolder& held, std::string_view name, bool first) {
        if (!ready()) return list_find(list_open(held.fd_), name, first);
        const std::string key = winpath::ascii_lower(name);
        fresh();
        const uint64_t watch = held.watch_.load(std::memory_order_relaxed);
        {
            std::shared_lock lock(*map_mu_);
            if (auto wd = watch_in(watch); wd.has_value())
                if (auto it = folders_.find(*wd); it != folders_.end() && it->second->exact)
                    return answer(*it->second, key, first);
        }
        return held_find(held.fd_, &held.watch_, key, name, first);
    }

private:
    struct Folder {
        bool exact = false;  // false: its file system does not notify every change
        // folded name -> the stored names (never none: a name gone takes its entry)
        std::unordered_map<std::string, std::vector<std::string>> names;
        std::atomic<uint64_t> used{0};  // the read of notices it was last looked up after
    };

    std::vector<std::string> answer(Folder& f, const std::string& key, bool first) {
        f.used.store(reads_done_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        auto names = f.names.find(key);
        if (names == f.names.end()) return {};
        if (first) return {names->second.front()};
        return names->second;
    }

    // A CaseFolder's watch word: the folder's watch, when it is of the
    // present handle. Under a lock.
    std::optional<int> watch_in(uint64_t word) const {
        if (uint32_t(word >> 32) != uint32_t(generation_)) return std::nullopt;
        return int(uint32_t(word));
    }

    // The names of the open folder fd, watched through the handle itself so
    // the notices and the listing are of the very folder open. Once watched,
    // its watch word is kept in *watch when given, for the next lookups.
    std::vector<std::string> held_find(int fd, std::atomic<uint64_t>* watch, const std::string& key,
                                       std::string_view name, bool first) {
        std::lock_guard reading(drain_mu_);
        if (fd_ < 0) return list_find(list_open(fd), name, first);
        // No notice is read while the folder is listed and taken in: one
        // read meanwhile would drop the notices of a folder not yet known.
        std::optional<int> known = watch != nullptr ? watch_in(watch->load(std::memory_order_relaxed)) : std::nullopt;
        const int wd = known.has_value() && folders_.contains(*known)
                           ? *known
                           : ::inotify_add_watch(fd_, held_path(fd).c_str(), kWatched | IN_MASK_ADD);
        if (wd < 0) return list_find(list_open(fd), name, first);
        if (watch != nullptr) watch->store((uint64_t(uint32_t(generation_)) << 32) | uint32_t(wd), std::memory_order_relaxed);
        auto it = folders_.find(wd);
        if (it == folders_.end()) {
            auto f = std::make_unique<Folder>();
            if (!load(fd, *f)) {
                ::inotify_rm_watch(fd_, wd);
                return {};
            }
            std::unique_lock lock(*map_mu_);
            evict_if_full();
            it = folders_.emplace(wd, std::move(f)).first;
        }
        if (!it->second->exact) return list_find(list_open(fd), name, first);
        std::shared_lock lock(*map_mu_);
        return answer(*it->second, key, first);
    }

    // The notification handle, made at the first lookup. Without one (the
    // host's limit of them reached), every lookup lists.
    bool ready() {
        if (fd_ >= 0) return true;
        if (unavailable_) return false;
        std::lock_guard reading(drain_mu_);
        if (fd_ >= 0 || unavailable_) return fd_ >= 0;
        std::unique_lock lock(*map_mu_);
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        unavailable_ = fd_ < 0;
        return !unavailable_;
    }

    // Starts over from nothing: a new handle, and every folder listed again
    // when asked about. Under both locks.
    void forget() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        folders_.clear();
        ++generation_;
    }

    // Makes sure every change made before the call is applied: by a read of
    // the notices begun after the call began, this thread's own or another's.
    void fresh() {
        const uint64_t began = reads_begun_.load();
        // A read takes a microsecond or two: waiting for one under way by
        // turning here costs less than sleeping on the lock, which on a busy
        // machine may leave this thread without a processor for far longer.
        for (int turn = 0;; ++turn) {
            if (reads_done_.load() > began) return;
            if (drain_mu_.try_lock()) break;
            if (turn == kTurns) {
                drain_mu_.lock();
                break;
            }
            if (turn % 16 == 15) std::this_thread::yield();
        }
        std::lock_guard reading(drain_mu_, std::adopt_lock);
        if (reads_done_.load() > began) return;
        const uint64_t read = reads_begun_.load() + 1;
        reads_begun_.store(read);
        drain();
        reads_done_.store(read);
    }

    // Applies every change notified so far, in the order made. A change made
    // before a folder was listed and notified after is applied again, which
    // leaves the name as its last change left it. Under drain_mu_.
    void drain() {
        if (fd_ < 0) return;
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            std::unique_lock lock(*map_mu_);
            for (ssize_t at = 0; at < n;) {
                inotify_event ev;
                std::memcpy(&ev, buf + at, sizeof ev);
                const char* name = buf + at + sizeof(inotify_event);
                at += ssize_t(sizeof(inotify_event) + ev.len);
                if (ev.mask & IN_Q_OVERFLOW) {
                    // Changes were lost: nothing kept can be trusted.
                    forget();
                    return;
                }
                auto it = folders_.find(ev.wd);
                if (it == folders_.end()) continue;
                if (ev.mask & IN_IGNORED) {
                    folders_.erase(it);
                    continue;
                }
                if (ev.len == 0 || !it->second->exact) continue;
                apply(it->second->names, ev.mask, std::string(name));  // NUL-padded to len
            }
            if (size_t(n) + kLongestNotice <= sizeof buf) return;
        }
    }

    static void apply(std::unordered_map<std::string, std::vector<std::string>>& names, uint32_t mask,
                      std::string stored) {
        if (mask & (IN_CREATE | IN_MOVED_TO)) {
            std::vector<std::string>& same = names[winpath::ascii_lower(stored)];
            if (std::find(same.begin(), same.end(), stored) == same.end()) same.push_back(std::move(stored));
        } else if (mask & (IN_DELETE | IN_MOVED_FROM)) {
            auto same = names.find(winpath::ascii_lower(stored));
            if (same == names.end()) return;
            std::erase(same->second, stored);
            if (same->second.empty()) names.erase(same);
        }
    }

    // Lists the open folder fd into f; false when it cannot be listed.
    static bool load(int fd, Folder& f) {
        DIR* d = list_open(fd);
        if (d == nullptr) return false;
        f.exact = notified_locally(fd);
        if (f.exact) {
            while (dirent* e = ::readdir(d)) {
                const std::string_view n = e->d_name;
                if (n == "." || n == "..") continue;
                f.names[winpath::ascii_lower(n)].emplace_back(n);
            }
        }
        ::closedir(d);
        return true;
    }

    // Under both locks.
    void evict_if_full() {
        if (folders_.size() < kMaxFolders) return;
        auto oldest = std::min_element(folders_.begin(), folders_.end(), [](const auto& a, const auto& b) {
            return a.second->used.load(std::memory_order_relaxed) < b.second->used.load(std::memory_order_relaxed);
        });
        ::inotify_rm_watch(fd_, oldest->first);
        folders_.erase(oldest);
    }

    // Lock order: drain_mu_, then map_mu_. drain_mu_ is held to read the
    // notices, to take in a folder and to change the handle; map_mu_, shared
    // to look names up, and alone to change them.
    std::mutex drain_mu_;
    std::shared_mutex* map_mu_ = new std::shared_mutex;  // never destroyed, as the index
    std::atomic<int> fd_{-1};
    std::atomic<bool> unavailable_{false};
    uint64_t generation_ = 0;  // of the handle: grows when it is made anew
    std::unordered_map<int, std::unique_ptr<Folder>> folders_;  // by watch
    // Reads of the notices begun and ended, each numbered one more than the last.
    std::atomic<uint64_t> reads_begun_{0};
    std::atomic<uint64_t> reads_done_{0};
};

namespace {

CaseIndex& index() {
    // Never destroyed: lookups may run while the process exits.
    static CaseIndex* one = [] {
        auto* made = new CaseIndex();
        ::pthread_atfork([] { index().before_fork(); }, [] { index().after_fork_parent(); },
                         [] { index().after_fork_child(); });
        return made;
    }();
    return *one;
}

}  // namespace

std::optional<std::string> find_without_case(const std::string& folder, std::string_view name) {
    std::vector<std::string> all = index().find_all(folder, name, true);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

std::vector<std::string> names_without_case(const std::string& folder, std::string_view name) {
    return index().find_all(folder, name, false);
}

namespace {

// Folders held open in this process.
std::atomic<size_t> g_held{0};

}  // namespace

Result<std::shared_ptr<const CaseFolder>> CaseFolder::open(const std::string& folder) {
    if (g_held.fetch_add(1) >= kMaxHeldFolders) {
        g_held.fetch_sub(1);
        return fail(Error::os(EMFILE));
    }
    const int fd = ::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        const int code = errno;
        if (fd >= 0) ::close(fd);
        g_held.fetch_sub(1);
        return fail(Error::os(code));
    }
    const FolderId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return std::shared_ptr<const CaseFolder>(new CaseFolder(fd, id));
}

CaseFolder::~CaseFolder() {
    ::close(fd_);
    g_held.fetch_sub(1);
}

std::optional<std::string> CaseFolder::find(std::string_view name) const {
    std::vector<std::string> all = index().find_all(*this, name, true);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

std::vector<std::string> CaseFolder::names(std::string_view name) const {
    return index().find_all(*this, name, false);
}

}  // namespace kibrax::fs
