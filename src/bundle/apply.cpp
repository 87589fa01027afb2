// The bundle apply: the bundle checked, its files written in groups and its
// registry items in one commit each, every change journaled first.
#include "bundle/apply.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "archive/zip_reader.h"
#include "bundle/run_files.h"
#include "bundle/target_paths.h"
#include "bundle/verify.h"
#include "history/journal_path.h"
#include "platform/file_version.h"
#include "platform/fs.h"
#include "platform/link_finder.h"
#include "platform/winpath.h"
#include "registry/registry.h"
#include "registry/snapshot.h"
#include "update/update_check.h"
#include "transfer/file_digest.h"
#include "util/clock.h"
#include "util/hex.h"

namespace kibrax::bundle {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;
// Files written between two journal writes.
constexpr size_t kFilesPerGroup = 1024;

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
    Result<std::string> digest = transfer::file_sha256(*back);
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
        progress_.phase_done = phase == RunPhase::Files ? progress_.bytes : registry_done_;
        progress_.phase_total = phase == RunPhase::Files ? progress_.bytes_total : registry_total_;
    }

    void set_registry_total(uint64_t registry_items) { registry_total_ = registry_items; }

    // One file handled: the bytes it was to write count as done, written or not.
    void file_done(const PayloadFile& f, uint64_t written) {
        const uint64_t rest = f.size > written ? f.size - written : 0;
        add_bytes(rest);
        ++progress_.done;
        tell();
    }

    void add_bytes(uint64_t n) {
        progress_.bytes += n;
        progress_.phase_done = progress_.bytes;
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

    // The item's key is read once, to the snapshot's depth, for what is
    // there already; its writes are journaled, the journal saved, and then
    // made in one commit. A write that fails is reported as skipped.
    Status registry_item(const RegTreeItem& item, const registry::KeyNode& node) {
        enter(RunPhase::Registry);
        const Result<registry::Place> place = registry::Place::parse(item.hive, item.path, item.view);
        // Names the item's keys for its journal when its hive is not supported.
        const registry::Place at = place.value_or(registry::Place{registry::Hive::LocalMachine, item.path,
                                                                   registry::View::Bits64, item.hive, item.view});
        Before root{Before::Unknown, nullptr};
        std::optional<registry::Key> now;
        if (!place.has_value()) {
            root.state = Before::Absent;  // an unsupported hive has no keys
        } else if (Result<registry::Key> read = registry::read_key(*place, depth_of(node)); read.has_value()) {
            now = std::move(*read);
            root = before_of(&*now);
        }
        if (!journal_.dry_run && root.state == Before::Absent) {
            // The keys above the item's own that its writes make are
            // journaled outermost first, to be deleted only while empty:
            // another program may keep its own keys beside the item's.
            std::vector<std::string> above;
            for (std::string at = parent_key(item.path);
                 !at.empty() && registry::reg_key_absent(item.hive, at, item.view); at = parent_key(at))
                above.push_back(at);
            for (auto it = above.rbegin(); it != above.rend(); ++it)
                journal_.steps.push_back(RegKeyCreated{item.hive, *it, item.view, true});
            journal_.steps.push_back(RegKeyCreated{item.hive, item.path, item.view});
        }
        std::vector<Write> writes;
        plan_tree(item, at, root, node, writes);
        if (!journal_.dry_run) {
            KX_TRY(save());
            std::vector<Status> done;
            if (place.has_value()) {
                registry::Changes changes;
                for (const Write& w : writes) changes.set_value(w.key, w.name, w.vtype, w.data);
                done = changes.commit();
            } else {
                done.assign(writes.size(), fail(place.error()));
            }
            for (size_t i = 0; i < writes.size(); ++i)
                if (!done[i].has_value())
                    skip(fmt::format("{}\\{}\\{}: {}", item.hive, writes[i].key.path, writes[i].name, done[i].error().message()));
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
        registry::Place key;
        std::string name;
        uint32_t vtype = 0;
        std::vector<uint8_t> data;
    };

    // What was at a key before the item's writes: nothing, a key (key is
    // null when it may not be opened), or what a failed read could not tell.
    struct Before {
        enum State { Absent, There, Unknown } state;
        const registry::Key* key;
    };

    static Before before_of(const registry::Key* key) {
        if (key == nullptr || key->presence() == registry::Presence::Absent) return {Before::Absent, nullptr};
        if (key->presence() == registry::Presence::Denied) return {Before::There, nullptr};
        return {Before::There, key};
    }

    static Before child_before(const Before& parent, std::string_view name) {
        if (parent.state != Before::There) return parent;
        if (parent.key == nullptr) return parent;  // below a key that may not be opened
        return before_of(parent.key->subkey(name));
    }

    static uint32_t depth_of(const registry::KeyNode& node) {
        uint32_t deepest = 0;
        for (const registry::KeyNode& k : node.keys) deepest = std::max(deepest, depth_of(k) + 1);
        return deepest;
    }

    static std::string parent_key(std::string_view path) {
        const size_t cut = path.rfind('\\');
        return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
    }

    void plan_tree(const RegTreeItem& item, const registry::Place& at, const Before& before, const registry::KeyNode& node,
                   std::vector<Write>& writes) {
        const std::string& path = at.path;
        for (const registry::Value& v : node.values) {
            std::optional<std::vector<uint8_t>> data = from_hex(v.bytes_hex);
            if (!data.has_value()) {
                // Never written as empty data: that would destroy the value.
                skip(fmt::format("{}\\{}\\{}: invalid value data in bundle", item.hive, path, v.name));
                continue;
            }
            std::optional<PreviousValue> previous;
            if (before.key != nullptr)
                if (const registry::RegValue* was = before.key->value(v.name))
                    previous = PreviousValue{was->vtype, to_hex(was->data)};
            journal_.steps.push_back(RegValueSet{item.hive, path, item.view, v.name, previous});
            writes.push_back({at, v.name, v.vtype, std::move(*data)});
        }
        for (const registry::KeyNode& k : node.keys) {
            // A key name never holds a backslash: such a name would reach
            // other keys than the one journaled.
            if (k.name.empty() || k.name.find('\\') != std::string::npos) {
                skip(fmt::format("{}\\{}\\{}: invalid key name in bundle", item.hive, path, k.name));
                continue;
            }
            const registry::Place child = at.child(k.name);
            const Before below = at.is_own_child(k.name) ? before : child_before(before, k.name);
            if (!journal_.dry_run && below.state == Before::Absent)
                journal_.steps.push_back(RegKeyCreated{item.hive, child.path, item.view});
            plan_tree(item, child, below, k, writes);
        }
    }

    const archive::ZipReader& zip_;
    Journal& journal_;
    const std::optional<std::string>& path_;
    RunControl& control_;
    RunProgress progress_;
    uint64_t registry_done_ = 0, registry_total_ = 0;
    fs::LinkFinder links_;
};

// The work of the whole plan, every target path checked before anything
// changes; totals gets the items and the bytes of the payload files.
Result<std::vector<Work>> plan_work(const Bundle& manifest, RunProgress& totals, uint64_t& registry_items) {
    std::vector<Work> work;
    auto skip = [&](std::string text) { work.push_back({Work::Kind::Skip, std::move(text), {}, nullptr}); };
    auto destination = [&](const std::string& id, const std::string& dest) -> std::optional<std::string> {
        Result<std::string> target = item_destination(dest);
        if (!target.has_value()) {
            skip(fmt::format("{}: {}", id, target.error().message()));
            return std::nullopt;
        }
        return std::move(*target);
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
    apply.set_registry_total(registry_items);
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

}  // namespace kibrax::bundle
