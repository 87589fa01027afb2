// The bundle apply and its rollback.
#include "bundle/apply.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "archive/zip_reader.h"
#include "bundle/plan_paths.h"
#include "bundle/verify.h"
#include "history/journal_path.h"
#include "platform/fs.h"
#include "platform/link_finder.h"
#include "platform/winpath.h"
#include "registry/registry.h"
#include "registry/snapshot.h"
#include "transfer/destination.h"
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
// The longest path Windows takes (in UTF-16 units), and the longest name.
constexpr size_t kMaxPathUnits = 32767;
constexpr size_t kMaxNameUnits = 255;
constexpr std::string_view kPartSuffix = ".kibrax-part";

std::string part_path(std::string_view target) { return fmt::format("{}{}", target, kPartSuffix); }

bool stop_asked(const RunControl& control) { return control.stop != nullptr && control.stop->load(); }

// UTF-16 units of a UTF-8 text: one per character, two past U+FFFF.
size_t utf16_units(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;
        if (c >= 0xF0) ++n;
    }
    return n;
}

bool within_windows_limits(std::string_view path) {
    if (utf16_units(path) > kMaxPathUnits) return false;
    for (const std::string& c : winpath::components(path))
        if (utf16_units(c) > kMaxNameUnits) return false;
    return true;
}

Result<std::string> safe_join(std::string_view root, std::string_view rel) {
    const std::string_view trimmed = trim_unicode(rel);
    const bool rooted = !trimmed.empty() && (trimmed[0] == '/' || trimmed[0] == '\\');
    const bool drive = trimmed.size() >= 3 && std::isalpha(static_cast<unsigned char>(trimmed[0])) && trimmed[1] == ':' &&
                       (trimmed[2] == '/' || trimmed[2] == '\\');
    if (trimmed.empty() || rooted || drive) return fail("unsafe path refused in bundle: {}", rel);
    // Checked on the text first: a hostile name must not cost a join per piece.
    if (utf16_units(root) + utf16_units(trimmed) >= kMaxPathUnits) return fail("path too long in bundle: {}", rel);
    std::string out(root);
    size_t start = 0;
    while (start <= trimmed.size()) {
        size_t end = trimmed.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = trimmed.size();
        const std::string_view piece = trimmed.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (piece == "." || piece == ".." || piece.find(':') != std::string_view::npos)
            return fail("unsafe path component refused in bundle: {}", rel);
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

Status copy_file_atomic(std::string_view from, std::string_view to) {
    fs::File in = KX_TRY(fs::File::open(from, fs::File::Mode::Read));
    const std::string temp = part_path(to);
    fs::File out = KX_TRY(fs::File::open(temp, fs::File::Mode::CreateTruncate));
    auto buffer = std::make_unique<char[]>(kCopyBuffer);
    auto copy = [&]() -> Status {
        for (;;) {
            size_t n = KX_TRY(in.read(buffer.get(), kCopyBuffer));
            if (n == 0) break;
            KX_TRY(out.write_all(buffer.get(), n));
        }
        KX_TRY(out.sync());
        KX_TRY(out.close());
        // The copy keeps the file's time: a restored file is the file it was.
        fs::Stat st = KX_TRY(fs::stat(from));
        KX_TRY(fs::set_mtime(temp, st.mtime_ns));
        return fs::rename(temp, to);
    };
    Status done = copy();
    if (!done.has_value()) {
        (void)out.close();
        (void)fs::remove_file(temp);
    }
    return done;
}

// One member written to "{target}.kibrax-part", never past the size the
// manifest declares, and read back: it is left there only when its digest is
// the manifest's, to be flushed and renamed over target with its group.
Status extract_verified_part(const archive::ZipReader& zip, std::string_view member, std::string_view target,
                             std::string_view sha256, uint64_t declared, const RunControl& control,
                             const std::function<void(uint64_t)>& on_bytes) {
    std::optional<size_t> index = zip.find(member);
    if (!index.has_value()) return fail("bundle entry missing: {}", member);
    KX_TRY(fs::create_dirs(winpath::parent(target)));
    const std::string temp = part_path(target);
    Result<fs::File> file = fs::File::open(temp, fs::File::Mode::CreateTruncate);
    if (!file.has_value()) return fail(Error(fmt::format("cannot write {}", target), std::move(file.error())));
    auto drop = [&](Error e) {
        (void)file->close();
        (void)fs::remove_file(temp);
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
    Result<std::string> digest = sha256_file(temp);
    if (!digest.has_value()) return drop(std::move(digest.error()));
    if (*digest != sha256) return drop(Error(fmt::format("hash mismatch after extracting {} to {}", member, target)));
    return {};
}

// Removes folder and every empty folder below it, bottom up; files and
// links stay, with the folders that hold them. Names are kept per level,
// so a deep tree costs memory in its number of entries, not its depth times
// its path length.
Status remove_empty_tree(std::string_view folder) {
    struct Level {
        std::vector<std::string> dirs;
        size_t next = 0;
        size_t cut = 0;  // the length of path before this level's name
    };
    std::string path(folder);
    std::vector<Level> stack;
    auto enter = [&](size_t cut) -> bool {
        Result<std::vector<fs::DirEntry>> entries = fs::list(path);
        if (!entries.has_value()) return false;
        Level level;
        level.cut = cut;
        for (fs::DirEntry& e : *entries)
            if (e.kind == fs::Kind::Dir) level.dirs.push_back(std::move(e.name));
        stack.push_back(std::move(level));
        return true;
    };
    if (!enter(path.size())) return fs::remove_dir(folder);
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next < top.dirs.size()) {
            const size_t cut = path.size();
            path += '\\';
            path += top.dirs[top.next++];
            if (!enter(cut)) {
                (void)fs::remove_dir(path);
                path.resize(cut);
            }
            continue;
        }
        const size_t cut = top.cut;
        stack.pop_back();
        if (stack.empty()) break;
        (void)fs::remove_dir(path);
        path.resize(cut);
    }
    return fs::remove_dir(folder);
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

class Applier {
public:
    Applier(const archive::ZipReader& zip, Journal& journal, const std::optional<std::string>& path, RunControl& control,
            uint64_t total)
        : zip_(zip), journal_(journal), path_(path), control_(control), progress_{0, total} {}

    Status save() {
        if (journal_.dry_run || !path_.has_value()) return {};
        return write_apply_journal(journal_, *path_);
    }

    void skip(std::string text) { journal_.skipped.push_back(std::move(text)); }

    bool stopping() {
        if (stop_asked(control_)) control_.stopped = true;
        return control_.stopped;
    }

    void advance() {
        ++progress_.done;
        if (control_.progress) control_.progress(progress_);
    }

    // Records the group's changes, saves the journal, makes them, then takes
    // out of the journal the ones that did not happen.
    Status files(const std::vector<PayloadFile>& group) {
        if (journal_.dry_run) {
            for (const PayloadFile& f : group) {
                journal_.steps.push_back(FileWritten{f.target, !fs::exists(f.target)});
                advance();
            }
            return {};
        }
        struct Planned {
            const PayloadFile* file;
            bool existed;
            std::string path;  // as journaled: an existing file by its canonical path
            size_t file_step = 0;
        };
        std::vector<Planned> planned;
        std::unordered_set<std::string> planned_dirs;
        const size_t skipped_before = journal_.skipped.size();
        const size_t first_step = journal_.steps.size();
        for (const PayloadFile& f : group) {
            const bool existed = fs::exists(f.target);
            if (std::optional<std::string> link = links_.first_link(f.target)) {
                skip(fmt::format("{}: refused to write through the link {}", f.member, *link));
                continue;
            }
            Planned p{&f, existed, f.target};
            if (p.existed) {
                if (Result<std::string> real = fs::canonical(f.target); real.has_value()) p.path = *real;
            } else if (std::optional<std::string> missing = outermost_missing(winpath::parent(f.target))) {
                // The outermost folder made for the file stands for every
                // folder below it; a rollback removes them all when empty.
                if (planned_dirs.insert(winpath::ascii_lower(*missing)).second) journal_.steps.push_back(DirCreated{*missing});
            }
            p.file_step = journal_.steps.size();
            journal_.steps.push_back(FileWritten{p.path, !p.existed});
            planned.push_back(std::move(p));
        }
        KX_TRY(save());
        std::vector<bool> keep(journal_.steps.size(), true);
        std::vector<const Planned*> ready;
        std::vector<std::string> parts;
        std::vector<const Planned*> backed_up;  // the backups this group made
        for (const Planned& p : planned) {
            const PayloadFile& f = *p.file;
            if (stopping()) {
                keep[p.file_step] = false;
                continue;
            }
            if (p.existed && path_.has_value()) {
                // The first write of a file in this apply keeps its former
                // content; a later one of the same file must not replace it.
                const std::string backup = backup_path(*path_, p.path);
                if (!fs::exists(backup)) {
                    Status kept = fs::create_dirs(winpath::parent(backup));
                    if (kept.has_value()) kept = copy_file_atomic(p.path, backup);
                    if (!kept.has_value()) {
                        skip(fmt::format("{}: could not keep the former content of {}: {}", f.member, f.target,
                                         kept.error().message()));
                        keep[p.file_step] = false;
                        advance();
                        continue;
                    }
                    backed_up.push_back(&p);
                }
            }
            Status done = extract_verified_part(zip_, f.member, p.path, f.sha256, f.size, control_, [this](uint64_t n) {
                progress_.bytes += n;
                if (control_.progress) control_.progress(progress_);
            });
            if (!done.has_value()) {
                if (!stopping()) skip(fmt::format("{}: {}", f.member, done.error().message()));
                keep[p.file_step] = false;
            } else {
                ready.push_back(&p);
                parts.push_back(part_path(p.path));
            }
            advance();
        }
        // Each file is on the disk, whole and checked, before it replaces its target.
        const std::vector<Status> flushed = fs::sync_files(parts);
        for (size_t i = 0; i < ready.size(); ++i) {
            if (!flushed[i].has_value()) {
                (void)fs::remove_file(parts[i]);
                skip(fmt::format("{}: {}", ready[i]->file->member, flushed[i].error().message()));
                keep[ready[i]->file_step] = false;
                continue;
            }
            if (Status r = fs::rename(parts[i], ready[i]->path); !r.has_value()) {
                (void)fs::remove_file(parts[i]);
                skip(fmt::format("{}: cannot write {}", ready[i]->file->member, ready[i]->file->target));
                keep[ready[i]->file_step] = false;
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
        std::vector<Write> writes;
        if (!journal_.dry_run) {
            // The outermost key that is absent: the writes make every key on
            // the way, and deleting it takes them all.
            std::string absent;
            for (std::string at = item.path; !at.empty() && registry::reg_key_absent(item.hive, at, item.view);) {
                absent = at;
                const size_t cut = at.rfind('\\');
                at = cut == std::string::npos ? std::string() : at.substr(0, cut);
            }
            if (!absent.empty()) journal_.steps.push_back(RegKeyCreated{item.hive, absent, item.view});
        }
        plan_tree(item.hive, item.path, item.view, node, writes);
        advance();
        if (journal_.dry_run) return {};
        KX_TRY(save());
        for (const Write& w : writes) {
            Status done = registry::reg_write_value(w.hive, w.path, w.name, w.vtype, w.data, w.view);
            if (!done.has_value()) skip(fmt::format("{}\\{}\\{}: {}", w.hive, w.path, w.name, done.error().message()));
        }
        return save();
    }

private:
    struct Write {
        std::string hive, path, view, name;
        uint32_t vtype = 0;
        std::vector<uint8_t> data;
    };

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
    fs::LinkFinder links_;
};

// The work of the whole plan, every target path checked before anything changes.
Result<std::vector<Work>> plan_work(const Bundle& manifest, uint64_t& total) {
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
                ++total;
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
                for (const BundleFile& b : manifest.files) {
                    if (b.item_id != t->id) continue;
                    std::string target = KX_TRY(safe_join(*root, b.rel));
                    group.push_back({std::move(target), payload_entry_name(b), b.sha256, b.size});
                    ++total;
                    if (group.size() == kFilesPerGroup) {
                        work.push_back({Work::Kind::Files, {}, std::move(group)});
                        group.clear();
                    }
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
                ++total;
            } else if (const auto* s = std::get_if<ServiceItem>(&item)) {
                skip(fmt::format("{}: service '{}' needs an elevated apply - not written", s->id, s->name));
            }
        }
    }
    return work;
}

// The apply's temporary file beside a file it journals, if one is left.
void remove_part_leftover(std::string_view path) {
    const std::string part = part_path(path);
    if (Result<fs::Stat> st = fs::stat(part); st.has_value() && st->kind == fs::Kind::File) (void)fs::remove_file(part);
}

// Backups a finished rollback restored, and the backup folder once nothing
// else is left in it (a leftover temporary copy counts as nothing).
void consume_backups(std::string_view journal_path, const std::vector<std::string>& restored) {
    for (const std::string& b : restored) (void)fs::remove_file(b);
    const std::string folder = backup_folder(journal_path);
    Result<std::vector<fs::DirEntry>> entries = fs::list(folder);
    if (!entries.has_value()) return;
    for (const fs::DirEntry& e : *entries)
        if (e.kind == fs::Kind::File && e.name.ends_with(kPartSuffix)) (void)fs::remove_file(winpath::join(folder, e.name));
    (void)fs::remove_dir(folder);
}

// Temporary files that a killed run (the journal's own atomic writes
// included) left in folder.
void remove_temp_leftovers(std::string_view folder) {
    Result<std::vector<fs::DirEntry>> entries = fs::list(folder);
    if (!entries.has_value()) return;
    for (const fs::DirEntry& e : *entries)
        if (e.kind == fs::Kind::File && fs::is_leftover_temp(e.name)) (void)fs::remove_file(winpath::join(folder, e.name));
}

}  // namespace

Result<Journal> bundle_apply(std::string_view bundle, bool dry_run, const std::optional<std::string>& journal_path,
                             RunControl& control) {
    BundleCheck check = KX_TRY(bundle_info(bundle));
    if (!check.mismatched.empty() || !check.missing.empty())
        return fail("bundle failed verification: {} mismatched, {} missing - refusing to apply", check.mismatched.size(),
                    check.missing.size());
    const Bundle& manifest = check.bundle;
    uint64_t total = 0;
    const std::vector<Work> work = KX_TRY(plan_work(manifest, total));
    Journal journal{std::string(kJournalSchema), std::string(update::kOwnVersion), unix_now(), std::string(bundle),
                    dry_run, {}, {}};
    if (!dry_run && journal_path.has_value()) {
        KX_TRY_CTX(claim_apply_journal(*journal_path), "cannot write the rollback journal at {}", *journal_path);
        KX_TRY_CTX(write_apply_journal(journal, *journal_path), "cannot write the rollback journal at {}", *journal_path);
    }
    archive::ZipReader zip = KX_TRY(open_bundle_zip(bundle));
    Applier apply(zip, journal, journal_path, control, total);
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
    RollbackReport report;
    RunProgress progress{0, journal.steps.size()};
    std::vector<std::string> restored;
    // A step that failed where a retry may do better keeps the journal.
    bool unfinished = false;
    auto outcome = [&](bool undone, std::string what, std::string_view why) {
        if (undone)
            ++report.undone;
        else
            report.not_undone.push_back(fmt::format("{}: {}", what, why));
    };
    auto attempt = [&](const Status& done, std::string what) {
        unfinished = unfinished || !done.has_value();
        outcome(done.has_value(), std::move(what), done.has_value() ? "" : done.error().message());
    };
    auto attempt_bool = [&](bool done, std::string what, std::string_view why) {
        unfinished = unfinished || !done;
        outcome(done, std::move(what), why);
    };
    for (auto it = journal.steps.rbegin(); it != journal.steps.rend(); ++it) {
        if (stop_asked(control)) {
            control.stopped = true;
            break;
        }
        if (const auto* f = std::get_if<FileWritten>(&*it)) {
            if (!dry_run) remove_part_leftover(f->path);
            if (f->created) {
                if (!fs::exists(f->path)) {
                    outcome(false, f->path, "already gone");
                } else if (dry_run) {
                    outcome(true, f->path, "");
                } else {
                    attempt(fs::remove_file(f->path), f->path);
                }
            } else {
                const std::string backup = backup_path(journal_path, f->path);
                if (!fs::exists(backup)) {
                    outcome(false, f->path, "its former content was not kept");
                } else if (dry_run) {
                    outcome(true, f->path, "");
                } else {
                    Status back = copy_file_atomic(backup, f->path);
                    if (back.has_value()) restored.push_back(backup);
                    attempt(back, f->path);
                }
            }
        } else if (const auto* d = std::get_if<DirCreated>(&*it)) {
            if (dry_run || !fs::exists(d->path)) {
                outcome(dry_run && fs::is_dir(d->path), d->path, "already gone");
            } else {
                Status gone = remove_empty_tree(d->path);
                // A folder that holds what is not the apply's stays for good.
                const int code = gone.has_value() ? 0 : gone.error().os_code();
                if (code == ENOTEMPTY || code == EEXIST)
                    outcome(false, d->path, gone.error().message());
                else
                    attempt(gone, d->path);
            }
        } else if (const auto* k = std::get_if<RegKeyCreated>(&*it)) {
            const std::string what = fmt::format("{}\\{}", k->hive, k->path);
            attempt_bool(dry_run || registry::reg_delete_key(k->hive, k->path, k->view), what, "could not be deleted");
        } else if (const auto* v = std::get_if<RegValueSet>(&*it)) {
            const std::string what = fmt::format("{}\\{}\\{}", v->hive, v->path, v->name);
            if (!v->previous.has_value()) {
                const bool there = registry::reg_read_value(v->hive, v->path, v->name, v->view).has_value();
                if (!there)
                    outcome(false, what, "already gone");
                else
                    attempt_bool(dry_run || registry::reg_delete_value(v->hive, v->path, v->name, v->view), what,
                                 "could not be deleted");
            } else if (std::optional<std::vector<uint8_t>> data = from_hex(v->previous->second); !data.has_value()) {
                outcome(false, what, "its former data in the journal is not hexadecimal");
            } else if (dry_run) {
                outcome(true, what, "");
            } else {
                attempt(registry::reg_write_value(v->hive, v->path, v->name, v->previous->first, *data, v->view), what);
            }
        }
        ++progress.done;
        if (control.progress) control.progress(progress);
    }
    if (dry_run) return report;
    remove_temp_leftovers(winpath::parent(journal_path));
    remove_temp_leftovers(backup_folder(journal_path));
    // A stopped rollback keeps every backup (a step it did not reach may
    // need one it restored), and one that stopped or failed part-way keeps
    // its journal, so that running it again finishes the work. One that
    // finished retires its journal: undoing it again would delete what the
    // user has made since under a name the apply had created.
    if (control.stopped) return report;
    consume_backups(journal_path, restored);
    if (!unfinished) KX_TRY_CTX(retire_journal(journal_path), "cannot retire journal {}", journal_path);
    return report;
}

}  // namespace kibrax::bundle
