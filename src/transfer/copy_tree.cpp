// The verified copy engine: preparation, counting pass, copy pass, removal of
// the source, progress.
#include "transfer/copy_tree.h"

#include <chrono>
#include <future>
#include <optional>

#include "platform/fs.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "transfer/file_copy.h"
#include "transfer/lossy_utf8.h"

namespace kibrax::transfer {

namespace {

// The system's own text of an error: the innermost message of the chain.
const std::string& os_text(const Error& e) {
    const Error* inner = &e;
    while (inner->cause() != nullptr) inner = inner->cause();
    return inner->message();
}

// A path as a root and its components, for comparisons that ignore the
// verbatim prefix, separator style and ASCII case.
struct PathKey {
    std::string root;
    std::vector<std::string> parts;
};

PathKey key_of(std::string_view path) {
    std::string plain = winpath::strip_verbatim(path);
    winpath::Parsed parsed = winpath::parse(plain);
    PathKey key;
    for (char c : parsed.root) key.root += winpath::is_separator(c) ? '\\' : c;
    key.root = winpath::ascii_lower(key.root);
    key.parts = winpath::components(plain);
    return key;
}

// True when inner equals outer or lies below it, whole components compared.
bool within(const PathKey& inner, const PathKey& outer) {
    if (inner.root != outer.root || inner.parts.size() < outer.parts.size()) return false;
    for (size_t i = 0; i < outer.parts.size(); ++i)
        if (!winpath::iequals_ascii(inner.parts[i], outer.parts[i])) return false;
    return true;
}

Status check_nesting(const std::optional<PathKey>& src, const std::optional<PathKey>& dst) {
    if (!src.has_value() || !dst.has_value()) return {};
    if (!within(*dst, *src)) return {};
    if (dst->parts.size() == src->parts.size()) return fail("source and destination are the same folder");
    return fail("destination cannot be inside source folder");
}

std::optional<PathKey> canonical_key(std::string_view path) {
    auto c = fs::canonical(long_path(path));
    if (!c.has_value()) return std::nullopt;
    return key_of(*c);
}

// Where dst would be once created: the canonical form of its longest existing
// leading part, followed by the names that do not exist yet.
std::optional<PathKey> resolve_destination(std::string_view dst) {
    if (fs::exists(long_path(dst))) return canonical_key(dst);
    std::string absolute(winpath::strip_verbatim(dst));
    if (!winpath::is_absolute(absolute)) {
        auto cwd = fs::canonical(".");
        if (!cwd.has_value()) return std::nullopt;
        absolute = winpath::join(*cwd, absolute);
    }
    winpath::Parsed parsed = winpath::parse(absolute);
    std::vector<std::string> parts;
    for (std::string& part : winpath::components(absolute)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    for (size_t keep = parts.size() + 1; keep-- > 0;) {
        std::string prefix = parsed.root;
        for (size_t i = 0; i < keep; ++i) prefix = winpath::join(prefix, parts[i]);
        if (!fs::exists(long_path(prefix))) continue;
        auto base = canonical_key(prefix);
        if (!base.has_value()) return std::nullopt;
        for (size_t i = keep; i < parts.size(); ++i) base->parts.push_back(parts[i]);
        return base;
    }
    return std::nullopt;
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

// Both digests of a resume candidate, the large ones read side by side.
bool same_content(const std::string& a, const std::string& b, uint64_t size) {
    if (size > kBlockSize) {
        auto other = std::async(std::launch::async, [&] { return transfer_file_sha256(b); });
        auto da = transfer_file_sha256(a);
        auto db = other.get();
        return da.has_value() && db.has_value() && *da == *db;
    }
    auto da = transfer_file_sha256(a);
    if (!da.has_value()) return false;
    auto db = transfer_file_sha256(b);
    return db.has_value() && *da == *db;
}

struct Copied {
    std::string path;  // source path as walked
    uint64_t size;
    int64_t mtime_ns;
};

class TreeCopy {
public:
    TreeCopy(std::string_view src, std::string_view dst, const TransferOptions& options,
             const std::atomic<bool>& cancel, const ProgressFn& progress,
             std::optional<PathKey> src_key)
        : src_(src), dst_(dst), options_(options), cancel_(cancel), progress_(progress),
          src_key_(std::move(src_key)) {}

    TransferStats run() {
        count();
        report();
        last_report_ = std::chrono::steady_clock::now();

        std::vector<fs::WalkProblem> problems;
        fs::WalkOptions walk_options;
        walk_options.problems = &problems;
        auto walked = fs::walk(src_, walk_options, [&](const fs::WalkEntry& e) { return visit(e); });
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
        auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_report_).count() <
            kProgressIntervalNs)
            return;
        last_report_ = now;
        report();
    }

    bool visit(const fs::WalkEntry& e) {
        if (cancel_.load(std::memory_order_relaxed)) {
            stats_.cancelled = true;
            return false;
        }
        if (e.rel.empty()) return true;
        const std::string target = winpath::join(dst_, e.rel);
        switch (e.kind) {
            case fs::Kind::Dir:
                if (auto s = fs::create_dirs(long_path(target)); !s.has_value()) {
                    stats_.errors.push_back(fmt::format("dir {}: {}", target, os_text(s.error())));
                } else {
                    ++stats_.dirs;
                    if (options_.delete_source) copied_dirs_.push_back(e.path);
                }
                return true;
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

    bool visit_file(const fs::WalkEntry& e, const std::string& target) {
        const std::string source = long_path(e.path);
        const std::string ltarget = long_path(target);
        auto existing = fs::stat_follow(ltarget);
        fs::Kind kind = existing.has_value() ? existing->kind : fs::Kind::Missing;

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

        if (options_.resume && kind == fs::Kind::File) {
            if (e.size == existing->size && same_content(source, ltarget, e.size)) {
                ++stats_.resumed;
                ++stats_.files;
                ++stats_.verified;
                stats_.bytes += e.size;
                ++progress_record_.files_done;
                progress_record_.bytes_done += e.size;
                remember(e);
                return true;
            }
        } else if (kind != fs::Kind::Missing && !options_.overwrite) {
            ++stats_.skipped;
            ++progress_record_.files_done;
            return true;
        }

        progress_record_.current = lossy_utf8(e.rel);
        if (!copy_file(e, source, target, ltarget)) return false;
        ++progress_record_.files_done;
        report_if_due();
        return true;
    }

    // False when the copy was cancelled.
    bool copy_file(const fs::WalkEntry& e, const std::string& source, const std::string& target,
                   const std::string& ltarget) {
        std::string parent = winpath::parent(target);
        if (parent != ensured_parent_) {
            if (auto s = fs::create_dirs(long_path(parent)); !s.has_value()) {
                stats_.errors.push_back(fmt::format("{}: {}", e.rel, os_text(s.error())));
                return true;
            }
            ensured_parent_ = parent;
        }
        FileCopyResult r = copy_file_verified(source, ltarget, options_.verify, cancel_, buffers_);
        switch (r.outcome) {
            case FileCopyOutcome::Cancelled:
                stats_.cancelled = true;
                return false;
            case FileCopyOutcome::Failed:
                stats_.errors.push_back(fmt::format("{}: {}", e.rel, os_text(*r.error)));
                return true;
            case FileCopyOutcome::ReadBackFailed:
                stats_.errors.push_back(fmt::format("{}: {}", e.rel, os_text(*r.error)));
                progress_record_.bytes_done += r.bytes;
                return true;
            case FileCopyOutcome::Mismatch:
                stats_.failed.push_back(e.rel);
                stats_.errors.push_back(fmt::format("{}: hash mismatch after copy", e.rel));
                progress_record_.bytes_done += r.bytes;
                return true;
            case FileCopyOutcome::Copied:
                ++stats_.files;
                stats_.bytes += r.bytes;
                if (options_.verify) ++stats_.verified;
                progress_record_.bytes_done += r.bytes;
                remember(e);
                return true;
        }
        return true;
    }

    void remember(const fs::WalkEntry& e) {
        if (options_.delete_source) copied_files_.push_back({e.path, e.size, e.mtime_ns});
    }

    // Removes what was copied, and only that: a file that appeared or changed
    // in the source while the copy ran stays, with the folders that hold it.
    void remove_source() {
        for (const Copied& c : copied_files_) {
            std::string path = long_path(c.path);
            auto now = fs::stat(path);
            if (!now.has_value() || now->kind != fs::Kind::File || now->size != c.size ||
                now->mtime_ns != c.mtime_ns) {
                stats_.errors.push_back(fmt::format("{}: changed during the copy, kept in the source",
                                                    relative_to(c.path, src_)));
                continue;
            }
            (void)fs::remove_file(path);
        }
        for (auto it = copied_dirs_.rbegin(); it != copied_dirs_.rend(); ++it)
            (void)fs::remove_dir(long_path(*it));
        (void)fs::remove_dir(long_path(src_));
    }

    const std::string src_;
    const std::string dst_;
    const TransferOptions options_;
    const std::atomic<bool>& cancel_;
    const ProgressFn& progress_;
    const std::optional<PathKey> src_key_;

    TransferStats stats_;
    CopyProgress progress_record_;
    std::chrono::steady_clock::time_point last_report_;
    CopyBuffers buffers_;
    std::string ensured_parent_;
    std::vector<Copied> copied_files_;
    std::vector<std::string> copied_dirs_;
};

}  // namespace

std::string long_path(std::string_view path) {
    if (path.size() < 250 || path.starts_with("\\\\?\\")) return std::string(path);
    if (path.starts_with("\\\\")) return "\\\\?\\UNC\\" + std::string(path.substr(2));
    return "\\\\?\\" + std::string(path);
}

Result<std::string> transfer_file_sha256(std::string_view path) {
    std::unique_ptr<char[]> buf(new char[kBlockSize]);
    return digest_file(long_path(path), buf.get(), kBlockSize);
}

Result<TransferStats> copy_tree_verified(std::string_view src, std::string_view dst,
                                         const TransferOptions& options,
                                         const std::atomic<bool>& cancel,
                                         const ProgressFn& progress) {
    if (!fs::is_dir(long_path(src))) return fail("source is not a folder: {}", src);
    std::optional<PathKey> src_key = canonical_key(src);
    KX_TRY(check_nesting(src_key, resolve_destination(dst)));
    KX_TRY_CTX(fs::create_dirs(long_path(dst)), "creating {}", dst);
    KX_TRY(check_nesting(src_key, canonical_key(dst)));
    return TreeCopy(src, dst, options, cancel, progress, std::move(src_key)).run();
}

}  // namespace kibrax::transfer
