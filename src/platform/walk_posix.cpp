// Recursive walks over host folders, reported as Windows texts.
#include "platform/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "platform/faults.h"
#include "platform/listing_order.h"
#include "platform/winpath.h"

namespace kibrax::fs {

using platform::FaultOp;

namespace {

// One folder being read: open while near the top of the stack, drained into
// memory when too many are open at once.
struct Frame {
    std::string host;
    WalkEntry entry;  // the folder itself
    DIR* dir = nullptr;
    std::vector<std::string> pending;  // names read ahead when the folder was closed early
    size_t next = 0;

    // Stopping a walk early destroys the frames still on the stack, and this closes the folders
    // they hold open.
    ~Frame() {
        if (dir != nullptr) ::closedir(dir);
    }
    // The next name, or false at the end.
    bool next_name(std::string& out) {
        if (dir != nullptr) {
            while (dirent* e = ::readdir(dir)) {
                std::string_view n = e->d_name;
                if (n == "." || n == "..") continue;
                out = std::string(n);
                return true;
            }
            ::closedir(dir);
            // Clearing the handle keeps the destructor from closing it a second time, and makes
            // later calls fall through to the pending names.
            dir = nullptr;
            return false;
        }
        if (next < pending.size()) {
            out = std::move(pending[next++]);
            return true;
        }
        return false;
    }
    // Reads the whole folder now, in NTFS order.
    void read_sorted() {
        // Draining first closes the handle, so a sorted frame holds only names in memory and never
        // counts towards the open folders.
        drain();
        std::sort(pending.begin(), pending.end(), detail::ntfs_less);
    }
    void drain() {
        if (dir == nullptr) return;
        std::vector<std::string> rest;
        while (dirent* e = ::readdir(dir)) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..") rest.emplace_back(n);
        }
        ::closedir(dir);
        dir = nullptr;
        // Names already handed out were moved from, so they are dropped before the unread rest is
        // appended and next restarts at zero.
        pending.erase(pending.begin(), pending.begin() + long(next));
        next = 0;
        pending.insert(pending.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    }
};

// A Windows root joins with "\"; a host root (outside every drive) with "/".
std::string entry_path(const std::string& root_text, const std::string& rel) {
    if (rel.empty()) return root_text;
    if (root_text.empty() || root_text[0] != '/') return winpath::join(root_text, rel);
    std::string out = root_text;
    // A root of "/" already ends in its separator, so "/" with "a\b" gives "/a/b" and not "//a/b".
    if (out.back() != '/') out += '/';
    for (char c : rel) out += c == '\\' ? '/' : c;
    return out;
}

// The kind follows from how the caller filled st: lstat shows a link as a link, while stat, used
// for the root, shows what it points to.
WalkEntry make_entry(const std::string& root_text, std::string rel, const struct stat& st, int depth) {
    WalkEntry e;
    e.path = entry_path(root_text, rel);
    e.rel = std::move(rel);
    if (S_ISLNK(st.st_mode)) e.kind = Kind::Link;
    else if (S_ISDIR(st.st_mode)) e.kind = Kind::Dir;
    else if (S_ISREG(st.st_mode)) e.kind = Kind::File;
    else e.kind = Kind::Other;
    e.size = e.kind == Kind::File ? uint64_t(st.st_size) : 0;
    e.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    e.depth = depth;
    return e;
}

Error os_error(int code) { return Error::os(code); }

}  // namespace

Status walk(std::string_view root, const WalkOptions& options,
            const std::function<bool(const WalkEntry&)>& visit) {
    std::string root_host = KX_TRY(host_path(root));
    std::string root_text(root);
    // A nonzero code from fault_for takes the place of the system call's own failure, here and
    // before each later stat or listing.
    if (int e = platform::fault_for(root_host, FaultOp::Stat); e != 0) return fail(os_error(e));
    struct stat st;
    // The root is followed when it is a link.
    if (::stat(root_host.c_str(), &st) != 0) return fail(os_error(errno));
    WalkEntry root_entry = make_entry(root_text, "", st, 0);
    bool folder_first = options.order == WalkOrder::FolderFirst;
    // A root that is not a folder is the whole walk: it is visited at most once, and descend is
    // not asked about it.
    if (root_entry.kind != Kind::Dir) {
        if (options.include_root) visit(root_entry);
        return {};
    }
    if (int e = platform::fault_for(root_host, FaultOp::List); e != 0) return fail(os_error(e));
    // Opening before the first visit means that an unreadable root fails the walk before the
    // caller has seen any entry. Until push hands d to a frame, each early return has to close it.
    DIR* d = ::opendir(root_host.c_str());
    if (d == nullptr) return fail(os_error(errno));

    auto report = [&](std::string path, Error error) {
        if (options.problems != nullptr) options.problems->push_back({std::move(path), std::move(error)});
    };

    std::vector<std::unique_ptr<Frame>> stack;
    size_t open_dirs = 0;
    // Decided once from the root and applied to every folder below it.
    const bool sorted = detail::lists_sorted(root_host);
    // Takes ownership of dir. The new frame joins the stack only after the cap is enforced, so the
    // folder that gets drained is one nearer the root, which will be read again last.
    auto push = [&](std::string host, WalkEntry entry, DIR* dir) {
        auto f = std::make_unique<Frame>();
        f->host = std::move(host);
        f->entry = std::move(entry);
        f->dir = dir;
        if (sorted) {
            f->read_sorted();
            stack.push_back(std::move(f));
            return;
        }
        // Each push adds one open folder, so draining one is enough. With a cap of 2, the third
        // folder raises the count to 3 and draining the outermost open one brings it back to 2.
        ++open_dirs;
        // Past the cap, the oldest open folder is read ahead and closed.
        if (open_dirs > std::max<size_t>(options.max_open_dirs, 1)) {
            for (auto& frame : stack) {
                if (frame->dir != nullptr) {
                    frame->drain();
                    --open_dirs;
                    break;
                }
            }
        }
        stack.push_back(std::move(f));
    };

    // descend is asked before visit in both orders, for the root as for the folders below it.
    bool descend_root = !options.descend || options.descend(root_entry);
    if (folder_first && options.include_root && !visit(root_entry)) {
        ::closedir(d);
        return {};
    }
    if (!descend_root || options.max_depth == 0) {
        ::closedir(d);
        if (!folder_first && options.include_root) visit(root_entry);
        return {};
    }
    push(root_host, root_entry, d);

    std::string name;
    while (!stack.empty()) {
        Frame& top = *stack.back();
        // next_name clears the handle at the end of a folder, so this has to be read first. A
        // frame drained earlier has already been subtracted, and counting it again would wrap the
        // unsigned total.
        bool was_open = top.dir != nullptr;
        if (!top.next_name(name)) {
            if (was_open) --open_dirs;
            // Moved out before pop_back destroys the frame that top refers to.
            WalkEntry done = std::move(top.entry);
            stack.pop_back();
            // In contents-first order a folder is visited here, once its names have run out and
            // its subfolders have been popped.
            if (!folder_first && (done.depth > 0 || options.include_root) && !visit(done)) return {};
            continue;
        }
        std::string host = top.host + "/" + name;
        std::string rel = top.entry.rel.empty() ? name : top.entry.rel + "\\" + name;
        int depth = top.entry.depth + 1;
        std::string shown = entry_path(root_text, rel);
        if (int e = platform::fault_for(host, FaultOp::Stat); e != 0) {
            report(shown, os_error(e));
            continue;
        }
        struct stat est;
        // lstat, not stat: a link to a folder arrives as a link, takes the branch for non-folders
        // and is never entered.
        if (::lstat(host.c_str(), &est) != 0) {
            report(shown, os_error(errno));
            continue;
        }
        WalkEntry entry = make_entry(root_text, std::move(rel), est, depth);
        if (entry.kind != Kind::Dir) {
            if (!visit(entry)) return {};
            continue;
        }
        // A folder at the depth limit is not offered to descend, because the first test already
        // settles it.
        bool go_in = (options.max_depth < 0 || depth < options.max_depth) &&
                     (!options.descend || options.descend(entry));
        if (folder_first && !visit(entry)) return {};
        if (!go_in) {
            if (!folder_first && !visit(entry)) return {};
            continue;
        }
        DIR* sub = nullptr;
        if (int e = platform::fault_for(host, FaultOp::List); e != 0) {
            report(entry.path, os_error(e));
        } else {
            sub = ::opendir(host.c_str());
            if (sub == nullptr) report(entry.path, os_error(errno));
        }
        // A folder that cannot be opened is still visited. Folder-first order has done so above;
        // contents-first order does it now, since no frame will exist to do it later.
        if (sub == nullptr) {
            if (!folder_first && !visit(entry)) return {};
            continue;
        }
        push(std::move(host), std::move(entry), sub);
    }
    // A walk stopped by visit also ends in success, so a caller that needs to tell the two apart
    // must remember it.
    return {};
}

}  // namespace kibrax::fs
