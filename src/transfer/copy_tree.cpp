// The verified copy engine: preparation, counting pass, copy pass, removal of
// the source, progress.
#include "transfer/copy_tree.h"

#include <chrono>
#include <optional>
#include <unordered_map>

#include "platform/case_index.h"
#include "platform/file_version.h"
#include "platform/fs.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "transfer/file_copy.h"
#include "transfer/file_digest.h"
#include "transfer/folder_claims.h"
#include "transfer/path_key.h"
#include "transfer/small_files.h"

namespace kibrax::transfer {

namespace {

// The system's own text of an error: the innermost message of the chain.
const std::string& os_text(const Error& e) {
    const Error* inner = &e;
    while (inner->cause() != nullptr) inner = inner->cause();
    return inner->message();
}

Status check_nesting(const std::optional<PathKey>& src, const std::optional<PathKey>& dst) {
    if (!src.has_value() || !dst.has_value()) return {};
    if (!within(*dst, *src)) return {};
    if (dst->parts.size() == src->parts.size()) return fail("source and destination are the same folder");
    return fail("destination cannot be inside source folder");
}

// The part of a walked path below the source root, or the path itself.
std::string relative_to(std::string_view path, std::string_view root) {
    if (path.size() > root.size() && winpath::istarts_with_ascii(path, root)) {
        std::string_view rest = path.substr(root.size());
        while (!rest.empty() && winpath::is_separator(rest.front())) rest.remove_prefix(1);
        if (!rest.empty()) return std::string(rest);
    }
    return std::string(path);
}

// A name below a host folder, with the host's own separator.
std::string host_join(const std::string& base, std::string_view rel) {
    char sep = !base.empty() && base[0] == '/' ? '/' : '\\';
    std::string out = base;
    if (out.empty() || out.back() != sep) out += sep;
    for (char c : rel) out += winpath::is_separator(c) ? sep : c;
    return out;
}

// Where one destination folder lies on the host and which folder it is.
// Names in it are looked up through the platform's case index, which other
// processes' changes keep exact, so a name taken in any case by anyone is
// taken; sent holds the names of this copy's own files still on their way
// (a source holding "a.txt" and "A.TXT" gives them one target).
struct DestFolder {
    std::string host;     // empty: unknown, the file works on Windows texts
    std::string rel;      // below the destination; empty for the destination
    bool blocked = false; // the way to it changed: nothing is written below it
    uint64_t number = 0;  // in the order the walk entered the folders
    std::optional<fs::FolderId> id;  // the folder the copy made or found there
    std::unordered_map<std::string, std::string> sent;  // ASCII-lowered -> as sent
};

struct Copied {
    std::string io;   // the source path the copy read
    std::string rel;
    uint64_t size;
    int64_t mtime_ns;
    std::string digest;  // of the confirmed copy; empty without verify
    std::string target;  // where the copy was put; empty when resumed
    std::optional<fs::FileVersion> placed;  // the copy put there
};

class TreeCopy {
public:
    TreeCopy(std::string_view src, std::string_view dst, const TransferOptions& options,
             StopToken cancel, const ProgressFn& progress, const ProgressClock& clock,
             std::optional<PathKey> src_key, bool dst_existed)
        : src_(src), dst_(dst), options_(options), cancel_(cancel), progress_(progress), clock_(clock),
          src_key_(std::move(src_key)) {
        if (auto h = fs::host_path(long_path(src)); h.has_value()) src_host_ = std::move(*h);
        DestFolder root;
        if (auto h = fs::host_path(long_path(dst)); h.has_value()) root.host = std::move(*h);
        if (!root.host.empty()) {
            root.id = fs::folder_id(root.host);
            if (dst_existed) fs::remove_leftover_temps(root.host);
        }
        folders_.push_back(std::move(root));
    }

    TransferStats run() {
        count();
        last_report_ = clock_();
        report();

        std::vector<fs::WalkProblem> problems;
        fs::WalkOptions walk_options;
        walk_options.problems = &problems;
        walk_options.descend = [&](const fs::WalkEntry& e) { return prepare_folder(e); };
        auto walked = fs::walk(src_, walk_options, [&](const fs::WalkEntry& e) { return visit(e); });
        drain();
        // A folder the walk could not read holds files that were not copied:
        // such a copy must never pass for complete.
        if (!walked.has_value())
            stats_.errors.push_back(fmt::format("{}: {}", src_, os_text(walked.error())));
        for (const fs::WalkProblem& p : problems)
            stats_.errors.push_back(fmt::format("{}: {}", relative_to(p.path, src_), os_text(p.error)));

        if (options_.delete_source && stats_.complete_and_clean()) remove_source();
        if (!stats_.cancelled) {
            progress_record_.files_done = progress_record_.files_total;
            progress_record_.bytes_done = progress_record_.bytes_total;
        }
        report();
        return std::move(stats_);
    }

private:
    void count() {
        fs::WalkOptions walk_options;
        (void)fs::walk(src_, walk_options, [&](const fs::WalkEntry& e) {
            if (e.rel.empty() || e.kind != fs::Kind::File) return true;
            ++progress_record_.files_total;
            progress_record_.bytes_total += e.size;
            return true;
        });
    }

    void report() {
        if (progress_) progress_(progress_record_);
    }

    void report_if_due() {
        auto now = clock_();
        if (std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_report_).count() <
            kProgressIntervalNs)
            return;
        last_report_ = now;
        report();
    }

    // The destination folder holding an entry of the given depth (the walk
    // is depth-first, so it is the last folder entered one level up).
    DestFolder* parent_of(int depth) {
        size_t at = size_t(depth - 1);
        return at < folders_.size() ? &folders_[at] : nullptr;
    }

    void enter_folder(const fs::WalkEntry& e, const std::string& target, bool ok, bool existed, bool blocked) {
        folders_.resize(size_t(e.depth));
        DestFolder folder;
        folder.number = ++folders_entered_;
        folder.rel = e.rel;
        folder.blocked = blocked;
        if (ok && !blocked) {
            if (auto h = fs::host_path(long_path(target)); h.has_value()) folder.host = std::move(*h);
            if (!folder.host.empty()) {
                folder.id = fs::folder_id(folder.host);
                if (existed) fs::remove_leftover_temps(folder.host);
            }
        }
        folders_.push_back(std::move(folder));
    }

    // Whether the folder is still the one the copy made or found there: a
    // folder on the way replaced by a link since would send what is written
    // below it wherever the link points.
    static bool way_holds(const DestFolder& f) { return !f.id.has_value() || fs::folder_id(f.host) == f.id; }

    // False when nothing may be written into the folder (said once a folder).
    bool writable(DestFolder& f) {
        if (f.blocked) return false;
        if (way_holds(f)) return true;
        f.blocked = true;
        stats_.errors.push_back(fmt::format("{}: {}", f.rel.empty() ? dst_ : f.rel, kFolderReplaced));
        return false;
    }

    // A link standing where a copied entry lands is never written through
    // nor descended into: its target may be anything on the machine. With
    // overwrite the link entry itself goes (never its target); otherwise the
    // entry is left out and named. False when the entry must not be copied.
    bool clear_link(const std::string& rel, const std::string& io, const fs::Stat& st) {
        if (!options_.overwrite) {
            stats_.errors.push_back(fmt::format("{}: a link stands at the destination, not written through", rel));
            ++stats_.skipped;
            return false;
        }
        Status gone = st.link_to_dir ? fs::remove_dir(io) : fs::remove_file(io);
        if (!gone.has_value()) {
            stats_.errors.push_back(fmt::format("{}: {}", rel, os_text(gone.error())));
            return false;
        }
        return true;
    }

    // Called by the walk for a source folder just before visit: looks at what
    // stands at its target, without following a link, and decides whether
    // the walk may go into it.
    bool prepare_folder(const fs::WalkEntry& e) {
        pending_ = {e.path, false, false};
        if (e.rel.empty() || cancel_.stopped()) return true;
        if (DestFolder* parent = parent_of(e.depth); parent != nullptr && !writable(*parent)) {
            pending_.blocked = true;
            return false;
        }
        const std::string io = long_path(winpath::join(dst_, e.rel));
        auto st = fs::stat(io);
        if (st.has_value() && st->kind == fs::Kind::Link) {
            if (!clear_link(e.rel, io, *st)) {
                pending_.blocked = true;
                return false;
            }
            return true;
        }
        pending_.existed = st.has_value() && st->kind != fs::Kind::Missing;
        return true;
    }

    bool visit(const fs::WalkEntry& e) {
        if (cancel_.stopped()) {
            stats_.cancelled = true;
            return false;
        }
        if (e.rel.empty()) return true;
        const std::string target = winpath::join(dst_, e.rel);
        switch (e.kind) {
            case fs::Kind::Dir: {
                if (pending_.path != e.path) pending_ = {e.path, false, fs::exists(long_path(target))};
                if (pending_.blocked) return true;
                bool existed = pending_.existed;
                auto made = fs::create_dirs(long_path(target));
                if (!made.has_value()) {
                    stats_.errors.push_back(fmt::format("dir {}: {}", target, os_text(made.error())));
                } else {
                    ++stats_.dirs;
                    if (options_.delete_source) copied_dirs_.push_back(e.path);
                }
                // Made through a folder replaced meanwhile, it lies elsewhere.
                DestFolder* parent = parent_of(e.depth);
                const bool blocked = made.has_value() && parent != nullptr && !writable(*parent);
                enter_folder(e, target, made.has_value(), existed, blocked);
                return true;
            }
            case fs::Kind::Link:
                ++stats_.skipped;
                ++stats_.links;
                return true;
            case fs::Kind::File:
                return visit_file(e, target);
            default:
                // Devices, pipes and sockets exist on the host only; opening one
                // could block the copy for ever.
                stats_.errors.push_back(fmt::format("{}: not a regular file, not copied", e.rel));
                return true;
        }
    }

    // The path the file operations use for a target, and what is there now.
    struct Target {
        std::string io;
        fs::Stat stat;  // kind Missing when nothing is there
        DestFolder* folder = nullptr;
        std::string name;
    };

    Target locate_target(const fs::WalkEntry& e, const std::string& target) {
        Target t;
        DestFolder* folder = parent_of(e.depth);
        if (folder == nullptr || folder->host.empty()) {
            t.io = long_path(target);
            if (auto st = fs::stat(t.io); st.has_value()) t.stat = *st;
            return t;
        }
        t.folder = folder;
        t.name = winpath::file_name(e.rel);
        // Taken in any case, by anyone, is taken: the name as it stands.
        std::optional<std::string> stored = fs::find_without_case(folder->host, t.name);
        if (!stored.has_value()) {
            auto it = folder->sent.find(winpath::ascii_lower(t.name));
            if (it != folder->sent.end()) stored = it->second;
        }
        t.io = host_join(folder->host, stored.value_or(t.name));
        if (stored.has_value())
            if (auto st = fs::stat(t.io); st.has_value()) t.stat = *st;
        return t;
    }

    bool visit_file(const fs::WalkEntry& e, const std::string& target) {
        const std::string source = src_host_.empty() ? long_path(e.path) : host_join(src_host_, e.rel);
        if (DestFolder* folder = parent_of(e.depth); folder != nullptr && !writable(*folder)) {
            ++progress_record_.files_done;
            return true;
        }
        Target t = locate_target(e, target);
        fs::Kind kind = t.stat.kind;

        // A destination entry that resolves into the source (a link planted in
        // the destination) would be truncated, or accepted as its own copy.
        if (kind != fs::Kind::Missing && src_key_.has_value()) {
            auto resolved = canonical_key(target);
            if (resolved.has_value() && within(*resolved, *src_key_)) {
                stats_.errors.push_back(
                    fmt::format("{}: destination file lies inside the source folder", e.rel));
                ++progress_record_.files_done;
                return true;
            }
        }

        if (kind == fs::Kind::Link) {
            if (!clear_link(e.rel, t.io, t.stat)) {
                ++progress_record_.files_done;
                return true;
            }
            kind = fs::Kind::Missing;
        }

        if (options_.resume && kind == fs::Kind::File) {
            ContentCheck resume = e.size == t.stat.size ? same_content(source, t.io, e.size, buffers_, cancel_)
                                                        : ContentCheck{};
            if (resume.answer == Sameness::Cancelled) {
                stats_.cancelled = true;
                return false;
            }
            if (resume.answer == Sameness::Same) {
                ++stats_.resumed;
                ++stats_.files;
                ++stats_.verified;
                stats_.bytes += e.size;
                ++progress_record_.files_done;
                progress_record_.bytes_done += e.size;
                remember(e.rel, source, e.size, e.mtime_ns, resume.digest);
                return true;
            }
        } else if (kind != fs::Kind::Missing && !options_.overwrite) {
            ++stats_.skipped;
            ++progress_record_.files_done;
            return true;
        }
        // Windows never replaces a read-only file.
        if (kind == fs::Kind::File && t.stat.readonly) {
            stats_.errors.push_back(fmt::format("{}: {}", e.rel, Error::os(EACCES).message()));
            ++progress_record_.files_done;
            return true;
        }

        progress_record_.current = e.rel;
        // What stands at the target now may be replaced; without overwrite a
        // file that appears there during the copy never is.
        const bool replace = kind != fs::Kind::Missing || options_.overwrite;
        return copy_file(e, source, target, t, replace);
    }

    // False when the copy was cancelled. A small file goes to the pool and
    // is counted once its copy comes back; the others are copied here.
    bool copy_file(const fs::WalkEntry& e, const std::string& source, const std::string& target,
                   const Target& t, bool replace) {
        if (t.folder == nullptr) {
            // The folder was not made as the walk entered it: try again here.
            if (auto s = fs::create_dirs(long_path(winpath::parent(target))); !s.has_value()) {
                stats_.errors.push_back(fmt::format("{}: {}", e.rel, os_text(s.error())));
                ++progress_record_.files_done;
                report_if_due();
                return true;
            }
        }
        // Taken as there: a copy that fails leaves a name that resolves to nothing.
        if (t.folder != nullptr) t.folder->sent.emplace(winpath::ascii_lower(t.name), winpath::file_name(t.io));
        const DestFolder* parent = parent_of(e.depth);
        SmallFileJob job{e.rel,    source, t.io, e.size, e.mtime_ns, replace, parent ? parent->number : 0,
                         t.folder ? t.folder->id : std::nullopt};
        if (e.size <= kSmallFileSize) {
            if (!pool_) pool_.emplace(options_.verify, cancel_);
            pool_->submit(std::move(job));
            for (SmallFileDone& d : pool_->take_done(false)) settle(d.job, d.result);
            return !stats_.cancelled;
        }
        // A large file reports its bytes as they are written, on the same
        // throttle; what it counts at its end is settled below.
        const uint64_t before = progress_record_.bytes_done;
        const WrittenFn written = [&](uint64_t bytes) {
            progress_record_.bytes_done = before + bytes;
            report_if_due();
        };
        FileCopyResult r =
            copy_file_verified(source, t.io, options_.verify, cancel_, buffers_, replace, written, job.folder_id);
        progress_record_.bytes_done = before;
        settle(job, r);
        return !stats_.cancelled;
    }

    // Every small copy still out, counted.
    void drain() {
        if (pool_)
            for (SmallFileDone& d : pool_->take_done(true)) settle(d.job, d.result);
    }

    void settle(const SmallFileJob& job, const FileCopyResult& r) {
        // Copies come back in any order: a report names the one just done.
        progress_record_.current = job.rel;
        switch (r.outcome) {
            case FileCopyOutcome::Cancelled:
                stats_.cancelled = true;
                return;  // counted nowhere
            case FileCopyOutcome::Exists:
                ++stats_.skipped;
                progress_record_.bytes_done += r.bytes;
                break;
            case FileCopyOutcome::Failed:
                stats_.errors.push_back(fmt::format("{}: {}", job.rel, os_text(*r.error)));
                break;
            case FileCopyOutcome::ReadBackFailed:
                stats_.errors.push_back(fmt::format("{}: {}", job.rel, os_text(*r.error)));
                progress_record_.bytes_done += r.bytes;
                break;
            case FileCopyOutcome::Mismatch:
                stats_.failed.push_back(job.rel);
                stats_.errors.push_back(fmt::format("{}: hash mismatch after copy", job.rel));
                progress_record_.bytes_done += r.bytes;
                break;
            case FileCopyOutcome::Copied:
                ++stats_.files;
                stats_.bytes += r.bytes;
                if (options_.verify) ++stats_.verified;
                progress_record_.bytes_done += r.bytes;
                remember(job.rel, job.source, job.size, job.mtime_ns, r.digest, r.placed_at, r.placed);
                break;
        }
        ++progress_record_.files_done;
        report_if_due();
    }

    void remember(const std::string& rel, const std::string& source, uint64_t size, int64_t mtime_ns,
                  const std::string& digest, const std::string& target = {},
                  const std::optional<fs::FileVersion>& placed = std::nullopt) {
        if (!digest.empty()) stats_.digests.push_back({rel, digest});
        if (options_.delete_source) copied_files_.push_back({source, rel, size, mtime_ns, digest, target, placed});
    }

    // A copy found to hold bytes the source never held is no copy: it leaves
    // the target's name (while it is still the file put there) and the counts.
    void take_back(const Copied& c) {
        stats_.failed.push_back(c.rel);
        // A resumed file was there before this copy: it stays.
        if (c.target.empty()) --stats_.resumed;
        else if (c.placed.has_value() && fs::version_at(c.target) == c.placed) (void)fs::remove_file(c.target);
        --stats_.files;
        stats_.bytes -= c.size <= stats_.bytes ? c.size : stats_.bytes;
        if (!c.digest.empty() || c.target.empty()) --stats_.verified;
        std::erase_if(stats_.digests, [&](const CopiedDigest& d) { return d.rel == c.rel; });
    }

    // Removes what was copied, and only that: a file that appeared or changed
    // in the source while the copy ran stays, with the folders that hold it.
    // A verified file is read once more first: a rewrite that kept the size
    // and time, or a read that handed back other bytes, shows as another digest.
    void remove_source() {
        for (const Copied& c : copied_files_) {
            auto now = fs::stat(c.io);
            bool same = now.has_value() && now->kind == fs::Kind::File && now->size == c.size &&
                        now->mtime_ns == c.mtime_ns;
            // Unchanged on disk yet read as other bytes: the copy holds what
            // reads handed back, no version of the file, so it goes.
            bool misread = false;
            if (same && !c.digest.empty()) {
                auto again = file_sha256(c.io, buffers_.check(), kBlockSize, buffers_.check_sha(), {});
                same = again.has_value() && *again == c.digest;
                misread = again.has_value() && !same;
            }
            if (!same) {
                stats_.errors.push_back(fmt::format("{}: changed during the copy, kept in the source", c.rel));
                if (misread) take_back(c);
                continue;
            }
            (void)fs::remove_file(c.io);
        }
        for (auto it = copied_dirs_.rbegin(); it != copied_dirs_.rend(); ++it)
            (void)fs::remove_dir(long_path(*it));
        (void)fs::remove_dir(long_path(src_));
    }

    const std::string src_;
    const std::string dst_;
    const TransferOptions options_;
    const StopToken cancel_;
    const ProgressFn& progress_;
    const ProgressClock& clock_;
    const std::optional<PathKey> src_key_;
    std::string src_host_;  // empty: the source is addressed by Windows texts

    TransferStats stats_;
    CopyProgress progress_record_;
    std::chrono::steady_clock::time_point last_report_;
    CopyBuffers buffers_;
    std::optional<SmallFilePool> pool_;  // made at the first small file
    struct PendingFolder {
        std::string path;      // the source folder prepare_folder looked at
        bool blocked = false;  // a link at its target was left alone
        bool existed = false;  // its target was there already
    };
    PendingFolder pending_;
    std::vector<DestFolder> folders_;  // by depth: the folders entered on the way down
    uint64_t folders_entered_ = 0;
    std::vector<Copied> copied_files_;
    std::vector<std::string> copied_dirs_;
};

}  // namespace

std::string long_path(std::string_view path) {
    const bool host = path.starts_with('/') && !path.starts_with("//");
    if (path.size() < 250 || path.starts_with("\\\\?\\") || host) return std::string(path);
    if (path.starts_with("\\\\")) return "\\\\?\\UNC\\" + std::string(path.substr(2));
    return "\\\\?\\" + std::string(path);
}

Result<TransferStats> copy_tree_verified(std::string_view src, std::string_view dst,
                                         const TransferOptions& options,
                                         StopToken cancel,
                                         const ProgressFn& progress, const ProgressClock& clock) {
    if (!fs::is_dir(long_path(src))) return fail("source is not a folder: {}", src);
    std::optional<PathKey> src_key = canonical_key(src);
    KX_TRY(check_nesting(src_key, resolve_destination(dst)));
    const FolderClaim claim = KX_TRY(FolderClaim::take({std::string(src), std::string(dst)}));
    bool dst_existed = fs::exists(long_path(dst));
    KX_TRY_CTX(fs::create_dirs(long_path(dst)), "creating {}", dst);
    KX_TRY(check_nesting(src_key, canonical_key(dst)));
    return TreeCopy(src, dst, options, cancel, progress, clock, std::move(src_key), dst_existed).run();
}

}  // namespace kibrax::transfer
