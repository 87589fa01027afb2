// The bundle apply and its rollback.
#include "bundle/apply.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "archive/zip_reader.h"
#include "bundle/plan_paths.h"
#include "bundle/verify.h"
#include "history/journal_path.h"
#include "platform/file_version.h"
#include "platform/fs.h"
#include "platform/link_finder.h"
#include "platform/winpath.h"
#include "registry/registry.h"
#include "registry/snapshot.h"
#include "transfer/destination.h"
#include "transfer/file_digest.h"
#include "update/update_check.h"
#include "util/clock.h"
#include "util/digest.h"
#include "util/hex.h"
#include "util/text.h"

namespace kibrax::bundle {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;
// Files written between two journal writes.
constexpr size_t kFilesPerGroup = 1024;
constexpr std::string_view kPartSuffix = ".kibrax-part";

// The apply's temporary name for a file name, in the same folder.
std::string part_name(std::string_view name) { return fmt::format("{}{}", name, kPartSuffix); }

bool stop_asked(const RunControl& control) { return control.stop.stopped(); }

using winpath::kMaxNameUnits;
using winpath::kMaxPathUnits;
using winpath::utf16_units;
using winpath::within_windows_limits;

Result<std::string> safe_join(std::string_view root, std::string_view rel) {
    const std::string_view trimmed = trim_unicode(rel);
    auto safe = winpath::safe_relative_path(trimmed, winpath::EmptySteps::PassOver);
    if (!safe.has_value() && safe.error() != winpath::RelativeFault::Step)
        return fail("unsafe path refused in bundle: {}", rel);
    // Checked on the text first: a hostile name must not cost a join per piece.
    if (utf16_units(root) + utf16_units(trimmed) >= kMaxPathUnits) return fail("path too long in bundle: {}", rel);
    if (!safe.has_value()) return fail("unsafe path component refused in bundle: {}", rel);
    std::string out(root);
    size_t start = 0;
    while (start <= safe->size()) {
        size_t end = safe->find('\\', start);
        if (end == std::string::npos) end = safe->size();
        const std::string_view piece = std::string_view(*safe).substr(start, end - start);
        start = end + 1;
        if (utf16_units(piece) > kMaxNameUnits) return fail("path too long in bundle: {}", rel);
        if (out.empty() || !winpath::is_separator(out.back())) out += '\\';
        out += piece;
    }
    return out;
}

// A path cut into its growing prefixes: prefix(0) is the root, prefix(i)
// the root and the first i components.
struct Prefixes {
    explicit Prefixes(std::string_view path) {
        const winpath::Parsed p = winpath::parse(path);
        text = p.root;
        ends.push_back(text.size());
        for (const std::string& c : winpath::components(p.rest)) {
            if (!text.empty() && !winpath::is_separator(text.back())) text += '\\';
            text += c;
            ends.push_back(text.size());
        }
    }
    size_t count() const { return ends.size() - 1; }
    std::string prefix(size_t i) const { return text.substr(0, ends[i]); }
    std::string text;
    std::vector<size_t> ends;
};

// The outermost folder of path that does not exist, found with a number of
// looks that grows with the logarithm of the depth; none when path exists.
std::optional<std::string> outermost_missing(std::string_view path) {
    const Prefixes p(path);
    if (fs::exists(p.text)) return std::nullopt;
    size_t lo = 0, hi = p.count();  // prefix(lo) exists (the root), prefix(hi) does not
    while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        if (fs::exists(p.prefix(mid)))
            lo = mid;
        else
            hi = mid;
    }
    return p.prefix(hi);
}

// Copies in to out to its end, telling on_bytes of each block.
Status copy_stream(fs::File& in, fs::File& out, const std::function<void(uint64_t)>& on_bytes = {}) {
    auto buffer = std::make_unique<char[]>(kCopyBuffer);
    for (;;) {
        size_t n = KX_TRY(in.read(buffer.get(), kCopyBuffer));
        if (n == 0) return {};
        KX_TRY(out.write_all(buffer.get(), n));
        if (on_bytes) on_bytes(n);
    }
}

// The digest of an open file read from its start.
Result<std::string> digest_of(fs::File& in) {
    auto buffer = std::make_unique<char[]>(kCopyBuffer);
    Sha256 sha;
    for (;;) {
        size_t n = KX_TRY(in.read(buffer.get(), kCopyBuffer));
        if (n == 0) return sha.finish_hex();
        sha.update(buffer.get(), n);
    }
}

// The former content of a file, read in the folder that holds it, kept at
// backup (a folder of the apply's own) under a temporary name first.
Status keep_former_content(const fs::HeldFolder& folder, std::string_view name, std::string_view backup) {
    fs::File in = KX_TRY(folder.open_read(name));
    KX_TRY(fs::create_dirs(winpath::parent(backup)));
    fs::File out = KX_TRY(fs::File::create_beside(backup));
    const std::string temp = out.path();
    auto copy = [&]() -> Status {
        KX_TRY(copy_stream(in, out));
        // The copy keeps the file's time: a restored file is the file it was.
        KX_TRY(out.set_mtime(in.opened_stat().mtime_ns));
        KX_TRY(out.sync());
        KX_TRY(out.close());
        return fs::rename(temp, backup);
    };
    Status done = copy();
    if (!done.has_value()) {
        (void)out.close();
        (void)fs::remove_file(temp);
    }
    return done;
}

// Opens a part file of name in folder, exclusively: a leftover of an
// earlier run (a file, or a link someone planted) is removed first, never
// followed.
Result<fs::File> create_part(const fs::HeldFolder& folder, std::string_view name) {
    const std::string part = part_name(name);
    if (Result<fs::Stat> st = folder.stat(part); st.has_value() && st->kind != fs::Kind::Dir) KX_TRY(folder.remove_file(part));
    return folder.create_new(part);
}

// One member written to "{target}.kibrax-part" in the target's folder,
// never past the size the manifest declares, and read back: it is left there
// only when its digest is the manifest's, to be flushed and renamed over the
// target with its group.
Status extract_verified_part(const archive::ZipReader& zip, const fs::HeldFolder& folder, std::string_view member,
                             std::string_view target, std::string_view sha256, uint64_t declared,
                             const RunControl& control, const std::function<void(uint64_t)>& on_bytes) {
    std::optional<size_t> index = zip.find(member);
    if (!index.has_value()) return fail("bundle entry missing: {}", member);
    const std::string name = winpath::file_name(target);
    const std::string part = part_name(name);
    Result<fs::File> file = create_part(folder, name);
    if (!file.has_value()) return fail(Error(fmt::format("cannot write {}", target), std::move(file.error())));
    auto drop = [&](Error e) {
        (void)file->close();
        (void)folder.remove_file(part);
        return fail(std::move(e));
    };
    Result<archive::MemberStream> stream = zip.open_member(*index);
    if (!stream.has_value()) return drop(std::move(stream.error()));
    auto buffer = std::make_unique<char[]>(kCopyBuffer);
    uint64_t written = 0;
    for (;;) {
        if (stop_asked(control)) return drop(Error("stopped"));
        Result<size_t> n = stream->read(buffer.get(), kCopyBuffer);
        if (!n.has_value()) return drop(std::move(n.error()));
        if (*n == 0) break;
        written += *n;
        if (written > declared)
            return drop(Error(fmt::format("more bytes than the {} the manifest declares", declared)));
        if (Status w = file->write_all(buffer.get(), *n); !w.has_value()) return drop(std::move(w.error()));
        on_bytes(*n);
    }
    if (Status c = file->close(); !c.has_value()) return drop(std::move(c.error()));
    Result<fs::File> back = folder.open_read(part);
    if (!back.has_value()) return drop(std::move(back.error()));
    Result<std::string> digest = digest_of(*back);
    if (!digest.has_value()) return drop(std::move(digest.error()));
    if (*digest != sha256) return drop(Error(fmt::format("hash mismatch after extracting {} to {}", member, target)));
    return {};
}

Result<registry::KeyNode> read_registry_snapshot(const archive::ZipReader& zip, std::string_view id) {
    const std::string member = registry_entry_name(id);
    std::optional<size_t> index = zip.find(member);
    if (!index.has_value()) return fail("bundle entry missing: {}", member);
    std::string text = KX_TRY(zip.read_all(*index, kSnapshotLimit));
    return with_context(registry::deserialize_key_node(text), "registry snapshot is not readable");
}

struct PayloadFile {
    std::string target;
    std::string member;
    std::string sha256;
    uint64_t size = 0;  // as the manifest declares it
};

// What the walk of the plan does, in order, worked out before any change.
struct Work {
    enum class Kind { Skip, Files, Registry } kind;
    std::string text;                 // Skip
    std::vector<PayloadFile> files;   // Files: one journal group
    const RegTreeItem* reg = nullptr;  // Registry
};

// The folders of the group's files are held open from their first write to
// their last rename, so a group spans at most this many of them.
constexpr size_t kFoldersPerGroup = 256;

class Applier {
public:
    Applier(const archive::ZipReader& zip, Journal& journal, const std::optional<std::string>& path, RunControl& control,
            const RunProgress& totals)
        : zip_(zip), journal_(journal), path_(path), control_(control), progress_(totals) {}

    Status save() {
        if (journal_.dry_run || !path_.has_value()) return {};
        return write_apply_journal(journal_, *path_);
    }

    void skip(std::string text) { journal_.skipped.push_back(std::move(text)); }

    bool stopping() {
        if (stop_asked(control_)) control_.stopped = true;
        return control_.stopped;
    }

    void tell() {
        if (control_.progress) control_.progress(progress_);
    }

    void enter(RunPhase phase) {
        progress_.phase = phase;
        progress_.phase_done = phase == RunPhase::Files ? files_done_ : registry_done_;
        progress_.phase_total = phase == RunPhase::Files ? files_total_ : registry_total_;
    }

    void set_totals(uint64_t file_bytes, uint64_t registry_items) {
        files_total_ = file_bytes;
        registry_total_ = registry_items;
    }

    // One file handled: the bytes it was to write count as done, written or not.
    void file_done(const PayloadFile& f, uint64_t written) {
        const uint64_t rest = f.size > written ? f.size - written : 0;
        add_bytes(rest);
        ++progress_.done;
        tell();
    }

    void add_bytes(uint64_t n) {
        progress_.bytes += n;
        files_done_ += n;
        progress_.phase_done = files_done_;
    }

    // Why a file of the bundle is not written, found the same way in a dry
    // run and a real one: a link at or above its target, or the same target
    // as an earlier file of its group under another letter case (a member
    // larger than declared fails the check before either). Empty when it
    // may be written.
    std::string refusal(const PayloadFile& f, std::unordered_map<std::string, std::string>& targets) {
        if (std::optional<std::string> link = links_.first_link(f.target))
            return fmt::format("{}: refused to write through the link {}", f.member, *link);
        auto [at, fresh] = targets.emplace(winpath::ascii_lower(f.target), f.target);
        if (!fresh) return fmt::format("{}: {} is the same file as {}, written from the bundle before it", f.member, f.target, at->second);
        return {};
    }

    // Records the group's changes, saves the journal, makes them, then takes
    // out of the journal the ones that did not happen.
    Status files(const std::vector<PayloadFile>& group) {
        enter(RunPhase::Files);
        std::unordered_map<std::string, std::string> targets;
        if (journal_.dry_run) {
            for (const PayloadFile& f : group) {
                if (std::string why = refusal(f, targets); !why.empty())
                    skip(std::move(why));
                else
                    journal_.steps.push_back(FileWritten{f.target, !fs::exists(f.target), f.sha256});
                file_done(f, 0);
            }
            return {};
        }
        struct Planned {
            const PayloadFile* file;
            bool existed;
            std::string path;  // as journaled: an existing file by its canonical path
            size_t file_step = 0;
            std::shared_ptr<fs::HeldFolder> folder;
            std::optional<fs::FileVersion> part;  // the part file as written
        };
        std::vector<Planned> planned;
        std::unordered_set<std::string> planned_dirs;
        const size_t skipped_before = journal_.skipped.size();
        const size_t first_step = journal_.steps.size();
        for (const PayloadFile& f : group) {
            if (std::string why = refusal(f, targets); !why.empty()) {
                skip(std::move(why));
                file_done(f, 0);
                continue;
            }
            const bool existed = fs::exists(f.target);
            Planned p{&f, existed, f.target};
            if (p.existed) {
                if (Result<std::string> real = fs::canonical(f.target); real.has_value()) p.path = *real;
            } else if (std::optional<std::string> missing = outermost_missing(winpath::parent(f.target))) {
                // The outermost folder made for the file stands for every
                // folder below it; a rollback removes them all when empty.
                if (planned_dirs.insert(winpath::ascii_lower(*missing)).second) journal_.steps.push_back(DirCreated{*missing});
            }
            p.file_step = journal_.steps.size();
            journal_.steps.push_back(FileWritten{p.path, !p.existed, f.sha256});
            planned.push_back(std::move(p));
        }
        KX_TRY(save());
        std::vector<bool> keep(journal_.steps.size(), true);
        std::vector<Planned*> ready;
        std::vector<const Planned*> backed_up;  // the backups this group made
        std::unordered_map<std::string, std::shared_ptr<fs::HeldFolder>> folders;
        for (Planned& p : planned) {
            const PayloadFile& f = *p.file;
            if (stopping()) {
                keep[p.file_step] = false;
                continue;
            }
            uint64_t written = 0;
            auto passed_over = [&](std::string why) {
                skip(std::move(why));
                keep[p.file_step] = false;
                file_done(f, written);
            };
            // The way to the target is looked at now, as it is written, and
            // the folder reached is where its bytes go, whatever happens to
            // the way afterwards.
            const std::string parent = winpath::parent(p.path);
            std::shared_ptr<fs::HeldFolder>& folder = folders[winpath::ascii_lower(parent)];
            if (!folder) {
                std::string link;
                Result<fs::HeldFolder> held = fs::HeldFolder::open(parent, fs::HeldFolder::Missing::Create, &link);
                if (!held.has_value()) {
                    folders.erase(winpath::ascii_lower(parent));
                    if (!link.empty())
                        passed_over(fmt::format("{}: refused to write through the link {}", f.member, link));
                    else
                        passed_over(fmt::format("{}: cannot write {}: {}", f.member, f.target, held.error().message()));
                    continue;
                }
                folder = std::make_shared<fs::HeldFolder>(std::move(*held));
            }
            p.folder = folder;
            const std::string name = winpath::file_name(p.path);
            if (Result<fs::Stat> now = folder->stat(name); now.has_value() != p.existed || (now.has_value() && now->kind == fs::Kind::Link)) {
                // Something came or went since the group was planned: what
                // is there now is kept as it is.
                passed_over(now.has_value() && now->kind == fs::Kind::Link
                                ? fmt::format("{}: refused to write through the link {}", f.member, p.path)
                                : fmt::format("{}: {} {} while the bundle was applied - left as it is", f.member, p.path,
                                              now.has_value() ? "appeared" : "went away"));
                continue;
            }
            if (p.existed && path_.has_value()) {
                // The first write of a file in this apply keeps its former
                // content; a later one of the same file must not replace it.
                const std::string backup = backup_path(*path_, p.path);
                if (!fs::exists(backup)) {
                    if (Status kept = keep_former_content(*folder, name, backup); !kept.has_value()) {
                        passed_over(fmt::format("{}: could not keep the former content of {}: {}", f.member, f.target,
                                                kept.error().message()));
                        continue;
                    }
                    backed_up.push_back(&p);
                }
            }
            Status done = extract_verified_part(zip_, *folder, f.member, p.path, f.sha256, f.size, control_,
                                                [&](uint64_t n) {
                                                    written += n;
                                                    add_bytes(n);
                                                    tell();
                                                });
            if (!done.has_value()) {
                if (!stopping()) skip(fmt::format("{}: {}", f.member, done.error().message()));
                keep[p.file_step] = false;
            } else {
                p.part = folder->version(part_name(name));
                ready.push_back(&p);
            }
            file_done(f, written);
        }
        // Each file is on the disk, whole and checked, before it replaces its target.
        const std::vector<Status> flushed = fs::sync_files(ready.size(), [&](size_t i) {
            return ready[i]->folder->open_read(part_name(winpath::file_name(ready[i]->path)));
        });
        for (size_t i = 0; i < ready.size(); ++i) {
            Planned& p = *ready[i];
            const std::string name = winpath::file_name(p.path);
            const std::string part = part_name(name);
            auto drop = [&](std::string why) {
                (void)p.folder->remove_file(part);
                skip(std::move(why));
                keep[p.file_step] = false;
            };
            if (!flushed[i].has_value()) {
                drop(fmt::format("{}: {}", p.file->member, flushed[i].error().message()));
                continue;
            }
            // The part renamed is the one written and checked.
            if (!p.part.has_value() || p.folder->version(part) != p.part) {
                skip(fmt::format("{}: {} was changed by another program before it was put in place", p.file->member, p.folder->path_of(part)));
                keep[p.file_step] = false;
                continue;
            }
            // A file planned as new never replaces one that appeared meanwhile.
            Status placed = p.existed ? p.folder->rename(part, name) : p.folder->rename_new(part, name);
            if (!placed.has_value()) {
                drop(placed.error().os_code() == EEXIST
                         ? fmt::format("{}: {} appeared while the bundle was applied - left as it is", p.file->member, p.path)
                         : fmt::format("{}: cannot write {}", p.file->member, p.file->target));
            }
        }
        // A folder that is not there was not made.
        for (size_t i = first_step; i < journal_.steps.size(); ++i)
            if (const auto* d = std::get_if<DirCreated>(&journal_.steps[i]); d != nullptr && !fs::exists(d->path))
                keep[i] = false;
        // The journal on disk already says it all when every change happened.
        if (std::find(keep.begin(), keep.end(), false) == keep.end() && journal_.skipped.size() == skipped_before)
            return {};
        std::vector<Step> kept;
        for (size_t i = 0; i < journal_.steps.size(); ++i)
            if (keep[i]) kept.push_back(std::move(journal_.steps[i]));
        journal_.steps = std::move(kept);
        KX_TRY(save());
        // A backup made for a file that was not replaced after all is no
        // one's once the journal no longer names the file: it would only keep
        // the backup folder from being consumed. (Any earlier step of the
        // same file would have made the backup before this group.)
        std::unordered_set<std::string> replaced;
        for (const Planned& p : planned)
            if (p.existed && keep[p.file_step]) replaced.insert(p.path);
        for (const Planned* b : backed_up)
            if (!replaced.contains(b->path)) (void)fs::remove_file(backup_path(*path_, b->path));
        return {};
    }

    Status registry_item(const RegTreeItem& item, const registry::KeyNode& node) {
        enter(RunPhase::Registry);
        std::vector<Write> writes;
        if (!journal_.dry_run && registry::reg_key_absent(item.hive, item.path, item.view)) {
            // The keys above the item's own that its writes make are
            // journaled outermost first, to be deleted only while empty:
            // another program may keep its own keys beside the item's.
            std::vector<std::string> above;
            for (std::string at = parent_key(item.path); !at.empty() && registry::reg_key_absent(item.hive, at, item.view);
                 at = parent_key(at))
                above.push_back(at);
            for (auto it = above.rbegin(); it != above.rend(); ++it)
                journal_.steps.push_back(RegKeyCreated{item.hive, *it, item.view, true});
            journal_.steps.push_back(RegKeyCreated{item.hive, item.path, item.view});
        }
        plan_tree(item.hive, item.path, item.view, node, writes);
        if (!journal_.dry_run) {
            KX_TRY(save());
            for (const Write& w : writes) {
                Status done = registry::reg_write_value(w.hive, w.path, w.name, w.vtype, w.data, w.view);
                if (!done.has_value()) skip(fmt::format("{}\\{}\\{}: {}", w.hive, w.path, w.name, done.error().message()));
            }
            KX_TRY(save());
        }
        ++registry_done_;
        progress_.phase_done = registry_done_;
        ++progress_.done;
        tell();
        return {};
    }

private:
    struct Write {
        std::string hive, path, view, name;
        uint32_t vtype = 0;
        std::vector<uint8_t> data;
    };

    static std::string parent_key(std::string_view path) {
        const size_t cut = path.rfind('\\');
        return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
    }

    void plan_tree(const std::string& hive, const std::string& path, const std::string& view,
                   const registry::KeyNode& node, std::vector<Write>& writes) {
        for (const registry::Value& v : node.values) {
            std::optional<std::vector<uint8_t>> data = from_hex(v.bytes_hex);
            if (!data.has_value()) {
                // Never written as empty data: that would destroy the value.
                skip(fmt::format("{}\\{}\\{}: invalid value data in bundle", hive, path, v.name));
                continue;
            }
            std::optional<PreviousValue> previous;
            if (auto before = registry::reg_read_value(hive, path, v.name, view))
                previous = PreviousValue{before->vtype, to_hex(before->data)};
            journal_.steps.push_back(RegValueSet{hive, path, view, v.name, previous});
            writes.push_back({hive, path, view, v.name, v.vtype, std::move(*data)});
        }
        for (const registry::KeyNode& k : node.keys) {
            // A key name never holds a backslash: such a name would reach
            // other keys than the one journaled.
            if (k.name.empty() || k.name.find('\\') != std::string::npos) {
                skip(fmt::format("{}\\{}\\{}: invalid key name in bundle", hive, path, k.name));
                continue;
            }
            const std::string child = fmt::format("{}\\{}", path, k.name);
            if (!journal_.dry_run && registry::reg_key_absent(hive, child, view))
                journal_.steps.push_back(RegKeyCreated{hive, child, view});
            plan_tree(hive, child, view, k, writes);
        }
    }

    const archive::ZipReader& zip_;
    Journal& journal_;
    const std::optional<std::string>& path_;
    RunControl& control_;
    RunProgress progress_;
    uint64_t files_done_ = 0, files_total_ = 0, registry_done_ = 0, registry_total_ = 0;
    fs::LinkFinder links_;
};

// The work of the whole plan, every target path checked before anything
// changes; totals gets the items and the bytes of the payload files.
Result<std::vector<Work>> plan_work(const Bundle& manifest, RunProgress& totals, uint64_t& registry_items) {
    std::vector<Work> work;
    auto skip = [&](std::string text) { work.push_back({Work::Kind::Skip, std::move(text), {}, nullptr}); };
    auto destination = [&](const std::string& id, const std::string& dest) -> std::optional<std::string> {
        std::string expanded = expand_plan_path(dest);
        if (Status full = transfer::require_full_destination(expanded, dest); !full.has_value()) {
            skip(fmt::format("{}: {}", id, full.error().message()));
            return std::nullopt;
        }
        if (!within_windows_limits(expanded)) {
            skip(fmt::format("{}: path too long in bundle: {}", id, dest));
            return std::nullopt;
        }
        return expanded;
    };
    auto count = [&](const PayloadFile& f) {
        ++totals.total;
        totals.bytes_total += f.size;
    };
    for (const PlannedApp& app : manifest.plan.apps) {
        for (const Item& item : app.items) {
            if (const auto* f = std::get_if<FileItem>(&item)) {
                auto it = std::find_if(manifest.files.begin(), manifest.files.end(),
                                       [&](const BundleFile& b) { return b.item_id == f->id; });
                if (it == manifest.files.end()) {
                    skip(fmt::format("{}: no payload in bundle", f->id));
                    continue;
                }
                std::optional<std::string> target = destination(f->id, f->dest);
                if (!target.has_value()) continue;
                work.push_back({Work::Kind::Files, {}, {PayloadFile{*target, payload_entry_name(*it), it->sha256, it->size}}});
                count(work.back().files.back());
            } else if (const auto* t = std::get_if<TreeItem>(&item)) {
                bool any = false;
                for (const BundleFile& b : manifest.files) any = any || b.item_id == t->id;
                if (!any) {
                    skip(fmt::format("{}: no payload in bundle", t->id));
                    continue;
                }
                std::optional<std::string> root = destination(t->id, t->dest);
                if (!root.has_value()) continue;
                std::vector<PayloadFile> group;
                std::unordered_set<std::string> group_folders;
                for (const BundleFile& b : manifest.files) {
                    if (b.item_id != t->id) continue;
                    std::string target = KX_TRY(safe_join(*root, b.rel));
                    std::string folder = winpath::ascii_lower(winpath::parent(target));
                    if (group.size() == kFilesPerGroup ||
                        (group_folders.size() == kFoldersPerGroup && !group_folders.contains(folder))) {
                        work.push_back({Work::Kind::Files, {}, std::move(group)});
                        group.clear();
                        group_folders.clear();
                    }
                    group_folders.insert(std::move(folder));
                    group.push_back({std::move(target), payload_entry_name(b), b.sha256, b.size});
                    count(group.back());
                }
                if (!group.empty()) work.push_back({Work::Kind::Files, {}, std::move(group)});
            } else if (const auto* r = std::get_if<RegTreeItem>(&item)) {
                auto it = std::find_if(manifest.registry.begin(), manifest.registry.end(),
                                       [&](const BundleFile& b) { return b.item_id == r->id; });
                if (it == manifest.registry.end()) {
                    skip(fmt::format("{}: no registry snapshot in bundle", r->id));
                    continue;
                }
                work.push_back({Work::Kind::Registry, {}, {}, r});
                ++totals.total;
                ++registry_items;
            } else if (const auto* s = std::get_if<ServiceItem>(&item)) {
                skip(fmt::format("{}: service '{}' needs an elevated apply - not written", s->id, s->name));
            }
        }
    }
    return work;
}

// The backup folder once nothing is left in it (a leftover temporary copy
// counts as nothing).
void remove_backup_folder_if_empty(std::string_view journal_path) {
    const std::string folder = backup_folder(journal_path);
    fs::remove_leftover_temps(folder);
    Result<std::vector<fs::DirEntry>> entries = fs::list(folder);
    if (!entries.has_value()) return;
    for (const fs::DirEntry& e : *entries)
        if (e.kind == fs::Kind::File && e.name.ends_with(kPartSuffix)) (void)fs::remove_file(winpath::join(folder, e.name));
    (void)fs::remove_dir(folder);
}

// How one rollback step ended.
enum class Outcome {
    Undone,  // done now (or, in a dry run, would be)
    Settled, // nothing left to do for it: gone already, or kept for good with its reason
    Again,   // not done, and a retry may do better: the step stays in the journal
};

struct StepResult {
    Outcome outcome;
    std::string why;  // for Settled and Again
};

StepResult undone() { return {Outcome::Undone, {}}; }
StepResult settled(std::string why) { return {Outcome::Settled, std::move(why)}; }
StepResult again(std::string why) { return {Outcome::Again, std::move(why)}; }

// The folder holding a journaled path, reached without a link; a link on the
// way is refused, and a folder that is not there holds nothing to undo.
struct HeldParent {
    std::optional<fs::HeldFolder> folder;
    std::optional<StepResult> result;  // set when there is nothing to work on
};

HeldParent hold_parent(std::string_view path, std::string_view gone_why) {
    std::string link;
    Result<fs::HeldFolder> held = fs::HeldFolder::open(winpath::parent(path), fs::HeldFolder::Missing::Fail, &link);
    if (held.has_value()) return {std::move(*held), std::nullopt};
    if (!link.empty()) return {std::nullopt, again(fmt::format("refused to go through the link {}", link))};
    if (held.error().os_code() == ENOENT) return {std::nullopt, settled(std::string(gone_why))};
    return {std::nullopt, again(held.error().message())};
}

class Rollback {
public:
    Rollback(std::string_view journal_path, bool dry_run, RunControl& control)
        : journal_path_(journal_path), dry_run_(dry_run), control_(control) {}

    RollbackReport run(const Journal& journal, std::vector<Step>& left) {
        RollbackReport report;
        progress_.total = journal.steps.size();
        // The bytes each file step reads: the file's digest is taken before
        // it goes, and a former content is copied back.
        std::vector<uint64_t> weight(journal.steps.size(), 0);
        for (size_t i = 0; i < journal.steps.size(); ++i) {
            if (const auto* f = std::get_if<FileWritten>(&journal.steps[i])) {
                if (Result<fs::Stat> st = fs::stat(f->path); st.has_value()) weight[i] += st->size;
                if (!f->created)
                    if (Result<fs::Stat> st = fs::stat(backup_path(journal_path_, f->path)); st.has_value()) weight[i] += st->size;
                files_total_ += weight[i];
            } else if (std::holds_alternative<RegValueSet>(journal.steps[i]) || std::holds_alternative<RegKeyCreated>(journal.steps[i])) {
                ++registry_total_;
            }
        }
        progress_.bytes_total = files_total_;
        std::vector<bool> stays(journal.steps.size(), false);
        size_t i = journal.steps.size();
        for (; i > 0; --i) {
            if (stop_asked(control_)) {
                control_.stopped = true;
                break;
            }
            const Step& step = journal.steps[i - 1];
            const bool registry = std::holds_alternative<RegValueSet>(step) || std::holds_alternative<RegKeyCreated>(step);
            progress_.phase = registry ? RunPhase::Registry : RunPhase::Files;
            const auto [what, result] = undo(step);
            if (result.outcome == Outcome::Undone)
                ++report.undone;
            else
                report.not_undone.push_back(fmt::format("{}: {}", what, result.why));
            stays[i - 1] = result.outcome == Outcome::Again;
            any_again_ = any_again_ || stays[i - 1];
            ++progress_.done;
            if (registry) {
                ++registry_done_;
            } else {
                progress_.bytes += weight[i - 1];
                files_done_ += weight[i - 1];
            }
            progress_.phase_done = registry ? registry_done_ : files_done_;
            progress_.phase_total = registry ? registry_total_ : files_total_;
            if (control_.progress) control_.progress(progress_);
        }
        // What is left for a retry: the steps not reached, then those that
        // may do better another time, in their journal order.
        for (size_t k = 0; k < journal.steps.size(); ++k)
            if (k < i || stays[k]) left.push_back(journal.steps[k]);
        return report;
    }

    const std::vector<std::string>& restored() const { return restored_; }

private:
    std::pair<std::string, StepResult> undo(const Step& step) {
        if (const auto* f = std::get_if<FileWritten>(&step)) return {f->path, f->created ? remove_created(*f) : restore(*f)};
        if (const auto* d = std::get_if<DirCreated>(&step)) return {d->path, remove_dir(*d)};
        if (const auto* k = std::get_if<RegKeyCreated>(&step)) return {fmt::format("{}\\{}", k->hive, k->path), remove_key(*k)};
        const auto& v = std::get<RegValueSet>(step);
        return {fmt::format("{}\\{}\\{}", v.hive, v.path, v.name), put_value_back(v)};
    }

    // The file is still the one the apply wrote: its digest is the journal's.
    static Result<bool> still_written(const fs::HeldFolder& folder, std::string_view name, const FileWritten& f) {
        if (f.sha256.empty()) return true;  // a journal from before digests were kept
        fs::File in = KX_TRY(folder.open_read(name));
        return KX_TRY(digest_of(in)) == f.sha256;
    }

    StepResult remove_created(const FileWritten& f) {
        HeldParent parent = hold_parent(f.path, "already gone");
        if (parent.result.has_value()) return *parent.result;
        const fs::HeldFolder& folder = *parent.folder;
        const std::string name = winpath::file_name(f.path);
        if (!dry_run_) remove_part_leftover(folder, name);
        Result<fs::Stat> st = folder.stat(name);
        if (!st.has_value()) return st.error().os_code() == ENOENT ? settled("already gone") : again(st.error().message());
        if (st->kind == fs::Kind::Link) return again(fmt::format("refused to go through the link {}", f.path));
        if (st->kind != fs::Kind::File) return settled("it is no longer a file - kept");
        Result<bool> same = still_written(folder, name, f);
        if (!same.has_value()) return again(same.error().message());
        if (!*same) return settled("changed since the apply - kept");
        if (dry_run_) return undone();
        Status gone = folder.remove_file(name);
        return gone.has_value() ? undone() : again(gone.error().message());
    }

    StepResult restore(const FileWritten& f) {
        const std::string backup = backup_path(journal_path_, f.path);
        if (!fs::is_file(backup)) return settled("its former content was not kept");
        HeldParent parent = hold_parent(f.path, "its folder is gone - its former content is kept in the backups");
        if (parent.result.has_value()) return *parent.result;
        const fs::HeldFolder& folder = *parent.folder;
        const std::string name = winpath::file_name(f.path);
        if (!dry_run_) remove_part_leftover(folder, name);
        Result<fs::Stat> st = folder.stat(name);
        if (st.has_value() && st->kind == fs::Kind::Link) return again(fmt::format("refused to go through the link {}", f.path));
        if (st.has_value() && st->kind != fs::Kind::File) return settled("it is no longer a file - kept");
        if (st.has_value()) {
            Result<bool> same = still_written(folder, name, f);
            if (!same.has_value()) return again(same.error().message());
            if (!*same) {
                // Put back already (a run stopped after it, or a later write
                // of the same file undone just now): nothing more to do.
                Result<std::string> now = [&]() -> Result<std::string> {
                    fs::File in = KX_TRY(folder.open_read(name));
                    return digest_of(in);
                }();
                Result<std::string> former = transfer::file_sha256(backup);
                if (now.has_value() && former.has_value() && *now == *former) {
                    restored_.push_back(backup);
                    return undone();
                }
                return settled("changed since the apply - kept");
            }
        }
        if (dry_run_) return undone();
        Status back = put_back(folder, name, backup, st.has_value());
        if (!back.has_value()) return again(back.error().message());
        restored_.push_back(backup);
        return undone();
    }

    // The former content copied into the folder as a part file of its own,
    // then put over the file the apply left (or where it was).
    static Status put_back(const fs::HeldFolder& folder, const std::string& name, const std::string& backup, bool over) {
        fs::File in = KX_TRY(fs::File::open(backup, fs::File::Mode::Read));
        fs::File out = KX_TRY(create_part(folder, name));
        const std::string part = part_name(name);
        auto copy = [&]() -> Status {
            KX_TRY(copy_stream(in, out));
            KX_TRY(out.set_mtime(in.opened_stat().mtime_ns));
            KX_TRY(out.sync());
            KX_TRY(out.close());
            return over ? folder.rename(part, name) : folder.rename_new(part, name);
        };
        Status done = copy();
        if (!done.has_value()) {
            (void)out.close();
            (void)folder.remove_file(part);
        }
        return done;
    }

    // The apply's temporary file beside a file it journals, if one is left:
    // a file or a link, removed as itself.
    static void remove_part_leftover(const fs::HeldFolder& folder, const std::string& name) {
        const std::string part = part_name(name);
        if (Result<fs::Stat> st = folder.stat(part); st.has_value() && st->kind != fs::Kind::Dir) (void)folder.remove_file(part);
    }

    StepResult remove_dir(const DirCreated& d) {
        HeldParent parent = hold_parent(d.path, "already gone");
        if (parent.result.has_value()) return *parent.result;
        const std::string name = winpath::file_name(d.path);
        Result<fs::Stat> st = parent.folder->stat(name);
        if (!st.has_value()) return st.error().os_code() == ENOENT ? settled("already gone") : again(st.error().message());
        if (st->kind == fs::Kind::Link) return again(fmt::format("refused to go through the link {}", d.path));
        if (st->kind != fs::Kind::Dir) return settled("it is no longer a folder - kept");
        if (dry_run_) return undone();
        Status gone = parent.folder->remove_empty_tree(name);
        if (gone.has_value()) return undone();
        // A folder that holds what is not the apply's stays for good, unless
        // a step still to be undone may empty it.
        const int code = gone.error().os_code();
        if ((code == ENOTEMPTY || code == EEXIST) && !any_again_) return settled(gone.error().message());
        return again(gone.error().message());
    }

    StepResult remove_key(const RegKeyCreated& k) {
        if (k.if_empty) {
            if (registry::reg_key_absent(k.hive, k.path, k.view)) return settled("already gone");
            const bool empty = registry::reg_list_subkeys(k.hive, k.path, k.view).empty() && [&] {
                Result<registry::KeyNode> node = registry::reg_snapshot_key(k.hive, k.path, k.view, 0);
                return node.has_value() && node->values.empty();
            }();
            if (!empty && any_again_) return again("it still holds keys or values");
            if (!empty) return settled("it holds keys or values of others - kept");
        }
        if (dry_run_) return undone();
        return registry::reg_delete_key(k.hive, k.path, k.view) ? undone() : again("could not be deleted");
    }

    StepResult put_value_back(const RegValueSet& v) {
        if (!v.previous.has_value()) {
            if (!registry::reg_read_value(v.hive, v.path, v.name, v.view).has_value()) return settled("already gone");
            if (dry_run_) return undone();
            return registry::reg_delete_value(v.hive, v.path, v.name, v.view) ? undone() : again("could not be deleted");
        }
        std::optional<std::vector<uint8_t>> data = from_hex(v.previous->second);
        if (!data.has_value()) return settled("its former data in the journal is not hexadecimal");
        if (dry_run_) return undone();
        Status back = registry::reg_write_value(v.hive, v.path, v.name, v.previous->first, *data, v.view);
        return back.has_value() ? undone() : again(back.error().message());
    }

    std::string journal_path_;
    bool dry_run_;
    RunControl& control_;
    RunProgress progress_;
    uint64_t files_done_ = 0, files_total_ = 0, registry_done_ = 0, registry_total_ = 0;
    std::vector<std::string> restored_;
    bool any_again_ = false;  // a step of this run is left for a retry
};

}  // namespace

std::string_view phase_name(RunPhase phase) {
    switch (phase) {
        case RunPhase::Verify: return "verify";
        case RunPhase::Files: return "files";
        case RunPhase::Registry: return "registry";
    }
    return "files";
}

Result<Journal> bundle_apply(std::string_view bundle, bool dry_run, const std::optional<std::string>& journal_path,
                             RunControl& control) {
    RunProgress verify;
    verify.phase = RunPhase::Verify;
    BundleCheck check = KX_TRY(bundle_info(bundle, [&](uint64_t done, uint64_t total) {
        verify.phase_done = done;
        verify.phase_total = total;
        if (control.progress) control.progress(verify);
    }));
    if (!check.mismatched.empty() || !check.missing.empty())
        return fail("bundle failed verification: {} mismatched, {} missing - refusing to apply", check.mismatched.size(),
                    check.missing.size());
    const Bundle& manifest = check.bundle;
    RunProgress totals;
    uint64_t registry_items = 0;
    const std::vector<Work> work = KX_TRY(plan_work(manifest, totals, registry_items));
    Journal journal{std::string(kJournalSchema), std::string(update::kOwnVersion), unix_now(), std::string(bundle),
                    dry_run, {}, {}};
    if (!dry_run && journal_path.has_value())
        KX_TRY_CTX(claim_apply_journal(journal, *journal_path), "cannot write the rollback journal at {}", *journal_path);
    archive::ZipReader zip = KX_TRY(open_bundle_zip(bundle));
    Applier apply(zip, journal, journal_path, control, totals);
    apply.set_totals(totals.bytes_total, registry_items);
    for (const Work& w : work) {
        if (apply.stopping()) break;
        switch (w.kind) {
            case Work::Kind::Skip:
                apply.skip(w.text);
                break;
            case Work::Kind::Files:
                KX_TRY(apply.files(w.files));
                break;
            case Work::Kind::Registry: {
                registry::KeyNode node = KX_TRY(read_registry_snapshot(zip, w.reg->id));
                KX_TRY(apply.registry_item(*w.reg, node));
                break;
            }
        }
    }
    if (!dry_run && journal_path.has_value()) KX_TRY(write_apply_journal(journal, *journal_path));
    return journal;
}

Result<RollbackReport> bundle_rollback(std::string_view journal_path, bool dry_run, RunControl& control) {
    const Journal journal = KX_TRY(read_apply_journal(journal_path));
    Rollback rollback(journal_path, dry_run, control);
    std::vector<Step> left;
    RollbackReport report = rollback.run(journal, left);
    if (dry_run) return report;
    // Left by killed runs, the journal's own atomic writes included.
    fs::remove_leftover_temps(winpath::parent(journal_path));
    // The backups put back go, unless a step still to undo needs one of them
    // (a file the apply wrote twice).
    std::unordered_set<std::string> needed;
    for (const Step& s : left)
        if (const auto* f = std::get_if<FileWritten>(&s); f != nullptr && !f->created) needed.insert(backup_path(journal_path, f->path));
    for (const std::string& b : rollback.restored())
        if (!needed.contains(b)) (void)fs::remove_file(b);
    remove_backup_folder_if_empty(journal_path);
    if (!left.empty()) {
        // A retry takes up only what this run did not undo: the journal is
        // rewritten down to those steps before the answer.
        Journal rest = journal;
        rest.steps = std::move(left);
        KX_TRY(write_apply_journal(rest, journal_path));
        return report;
    }
    // Undoing a finished journal again would delete what the user has made
    // since under a name the apply had created: it is retired, or, when it
    // cannot be, emptied of its steps.
    if (Result<std::string> retired = retire_journal(journal_path); !retired.has_value()) {
        Journal rest = journal;
        rest.steps.clear();
        const Status emptied = write_apply_journal(rest, journal_path);
        report.warnings.push_back(fmt::format("cannot retire journal {}: {}{}", journal_path, retired.error().message(),
                                              emptied.has_value() ? " - it now holds no step to undo" : ""));
    }
    return report;
}

}  // namespace kibrax::bundle
