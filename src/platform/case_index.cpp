#include "platform/case_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/winpath.h"

namespace kibrax::fs {

namespace {

// Folders kept at once; the least recently used one is let go beyond.
constexpr size_t kMaxFolders = 256;
constexpr uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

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

class CaseIndex {
public:
    // A fork made while another thread looks a name up must not leave the
    // child's lock held by a thread the child does not have.
    void before_fork() { mu_.lock(); }
    void after_fork_parent() { mu_.unlock(); }
    void after_fork_child() {
        // The child shares the parent's notification handle: reading it would
        // take the parent's notifications, so the child makes its own.
        forget();
        unavailable_ = false;
        mu_.unlock();
    }

    std::optional<std::string> find(const std::string& folder, std::string_view name) {
        std::vector<std::string> all = find_all(folder, name, true);
        if (all.empty()) return std::nullopt;
        return std::move(all.front());
    }

    // The stored names equal to name without case; with first, at most one.
    std::vector<std::string> find_all(const std::string& folder, std::string_view name, bool first) {
        std::lock_guard lock(mu_);
        if (!ready()) return list_find(folder, name, first);
        drain();
        if (!ready()) return list_find(folder, name, first);
        // Added to, never replaced: replacing the mask of a watch there
        // already clears it for a moment, and a change made in that moment
        // is never notified.
        const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatched | IN_MASK_ADD);
        if (wd < 0) return list_find(folder, name, first);
        auto it = folders_.find(wd);
        if (it == folders_.end()) {
            Folder f;
            if (!load(folder, f)) {
                ::inotify_rm_watch(fd_, wd);
                return {};
            }
            evict_if_full();
            it = folders_.emplace(wd, std::move(f)).first;
        }
        it->second.used = ++clock_;
        if (!it->second.exact) return list_find(folder, name, first);
        auto names = it->second.names.find(winpath::ascii_lower(name));
        if (names == it->second.names.end()) return {};
        if (first) return {names->second.front()};
        return names->second;
    }

private:
    struct Folder {
        bool exact = false;  // false: its file system does not notify every change
        // folded name -> the stored names (never none: a name gone takes its entry)
        std::unordered_map<std::string, std::vector<std::string>> names;
        uint64_t used = 0;
    };

    // The notification handle, made at the first lookup. Without one (the
    // host's limit of them reached), every lookup lists.
    bool ready() {
        if (fd_ >= 0) return true;
        if (unavailable_) return false;
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        unavailable_ = fd_ < 0;
        return !unavailable_;
    }

    // Starts over from nothing: a new handle, and every folder listed again
    // when asked about.
    void forget() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        folders_.clear();
    }

    // Applies every change notified so far, in the order made. A change made
    // before a folder was listed and notified after is applied again, which
    // leaves the name as its last change left it.
    void drain() {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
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
                if (ev.len == 0 || !it->second.exact) continue;
                const std::string stored(name);  // NUL-padded to len
                auto& names = it->second.names;
                if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
                    std::vector<std::string>& same = names[winpath::ascii_lower(stored)];
                    if (std::find(same.begin(), same.end(), stored) == same.end()) same.push_back(stored);
                } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
                    auto same = names.find(winpath::ascii_lower(stored));
                    if (same == names.end()) continue;
                    std::erase(same->second, stored);
                    if (same->second.empty()) names.erase(same);
                }
            }
        }
    }

    // Lists folder into f; false when it cannot be listed.
    static bool load(const std::string& folder, Folder& f) {
        DIR* d = ::opendir(folder.empty() ? "/" : folder.c_str());
        if (d == nullptr) return false;
        f.exact = notified_locally(::dirfd(d));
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

    void evict_if_full() {
        if (folders_.size() < kMaxFolders) return;
        auto oldest = std::min_element(folders_.begin(), folders_.end(),
                                       [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        ::inotify_rm_watch(fd_, oldest->first);
        folders_.erase(oldest);
    }

    static std::vector<std::string> list_find(const std::string& folder, std::string_view name, bool first) {
        DIR* d = ::opendir(folder.empty() ? "/" : folder.c_str());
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

    std::mutex mu_;
    int fd_ = -1;
    bool unavailable_ = false;
    std::unordered_map<int, Folder> folders_;  // by watch
    uint64_t clock_ = 0;
};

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
    return index().find(folder, name);
}

std::vector<std::string> names_without_case(const std::string& folder, std::string_view name) {
    return index().find_all(folder, name, false);
}

}  // namespace kibrax::fs
