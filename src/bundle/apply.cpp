// The bundle apply and its rollback.
#include "bundle/apply.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "archive/zip_reader.h"
#include "bundle/plan_paths.h"
#include "bundle/verify.h"
#include "platform/fs.h"
#include "platform/winpath.h"
#include "registry/registry.h"
#include "registry/snapshot.h"
#include "update/update_check.h"
#include "util/clock.h"
#include "util/digest.h"
#include "util/hex.h"
#include "util/text.h"

namespace kibrax::bundle {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;
// Files written between two journal writes.
constexpr size_t kFilesPerGroup = 256;
constexpr uint64_t kSnapshotLimit = uint64_t(256) << 20;

Result<std::string> safe_join(std::string_view root, std::string_view rel) {
    const std::string_view trimmed = trim_unicode(rel);
    const bool rooted = !trimmed.empty() && (trimmed[0] == '/' || trimmed[0] == '\\');
    const bool drive = trimmed.size() >= 3 && std::isalpha(static_cast<unsigned char>(trimmed[0])) && trimmed[1] == ':' &&
                       (trimmed[2] == '/' || trimmed[2] == '\\');
    if (trimmed.empty() || rooted || drive) return fail("unsafe path refused in bundle: {}", rel);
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
        out = winpath::join(out, piece);
    }
    return out;
}

// The first link between root (excluded) and target (included), if any.
std::optional<std::string> link_below(std::string_view root, std::string_view target) {
    std::string at(target);
    const std::string top = winpath::trim_trailing_separators(root);
    while (!at.empty() && at.size() > top.size()) {
        if (fs::is_reparse_point(at)) return at;
        at = winpath::parent(at);
    }
    return std::nullopt;
}

Status copy_file_atomic(std::string_view from, std::string_view to) {
    fs::File in = KX_TRY(fs::File::open(from, fs::File::Mode::Read));
    const std::string temp = fmt::format("{}.kibrax-part", to);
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

// One member written to a temporary file beside target, read back, and
// renamed over target only when its digest is the manifest's.
Status extract_verified_entry(const archive::ZipReader& zip, std::string_view member, std::string_view target,
                              std::string_view sha256) {
    std::optional<size_t> index = zip.find(member);
    if (!index.has_value()) return fail("bundle entry missing: {}", member);
    KX_TRY(fs::create_dirs(winpath::parent(target)));
    const std::string temp = fmt::format("{}.kibrax-part", target);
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
    for (;;) {
        Result<size_t> n = stream->read(buffer.get(), kCopyBuffer);
        if (!n.has_value()) return drop(std::move(n.error()));
        if (*n == 0) break;
        if (Status w = file->write_all(buffer.get(), *n); !w.has_value()) return drop(std::move(w.error()));
    }
    (void)file->sync();
    if (Status c = file->close(); !c.has_value()) return drop(std::move(c.error()));
    Result<std::string> digest = sha256_file(temp);
    if (!digest.has_value()) return drop(std::move(digest.error()));
    if (*digest != sha256) return drop(Error(fmt::format("hash mismatch after extracting {} to {}", member, target)));
    if (Status r = fs::rename(temp, target); !r.has_value())
        return drop(Error(fmt::format("cannot write {}", target), std::move(r.error())));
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
    std::string root;  // the Tree item's folder; for a File item, its target's folder
};

class Applier {
public:
    Applier(const archive::ZipReader& zip, Journal& journal, const std::optional<std::string>& path)
        : zip_(zip), journal_(journal), path_(path) {}

    Status save() {
        if (journal_.dry_run || !path_.has_value()) return {};
        return write_apply_journal(journal_, *path_);
    }

    void skip(std::string text) { journal_.skipped.push_back(std::move(text)); }

    // Records the group's changes, saves the journal, makes them, then takes
    // out of the journal the ones that did not happen.
    Status files(const std::vector<PayloadFile>& group) {
        if (journal_.dry_run) {
            for (const PayloadFile& f : group) journal_.steps.push_back(FileWritten{f.target, !fs::exists(f.target)});
            return {};
        }
        struct Planned {
            const PayloadFile* file;
            bool existed;
            std::optional<size_t> dir_step;
            size_t dir_steps = 0;
            size_t file_step = 0;
        };
        std::vector<Planned> planned;
        std::unordered_set<std::string> planned_dirs;
        for (const PayloadFile& f : group) {
            if (std::optional<std::string> link = link_below(f.root, f.target)) {
                skip(fmt::format("{}: refused to write through the link {}", f.member, *link));
                continue;
            }
            Planned p{&f, fs::exists(f.target), std::nullopt};
            // Every folder this file needs, outermost first, so that a
            // rollback removes each of them again.
            std::vector<std::string> missing;
            for (std::string at = winpath::parent(f.target); !p.existed && !at.empty() && !fs::exists(at) &&
                                                             !planned_dirs.contains(winpath::ascii_lower(at));
                 at = winpath::parent(at))
                missing.push_back(at);
            if (!missing.empty()) p.dir_step = journal_.steps.size();
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
                planned_dirs.insert(winpath::ascii_lower(*it));
                journal_.steps.push_back(DirCreated{*it});
            }
            p.dir_steps = missing.size();
            p.file_step = journal_.steps.size();
            journal_.steps.push_back(FileWritten{f.target, !p.existed});
            planned.push_back(p);
        }
        KX_TRY(save());
        std::vector<bool> keep(journal_.steps.size(), true);
        for (const Planned& p : planned) {
            const PayloadFile& f = *p.file;
            if (p.existed && path_.has_value()) {
                const std::string backup = backup_path(*path_, f.target);
                if (!fs::exists(backup)) {
                    Status kept = fs::create_dirs(winpath::parent(backup));
                    if (kept.has_value()) kept = copy_file_atomic(f.target, backup);
                    if (!kept.has_value()) {
                        skip(fmt::format("{}: could not keep the former content of {}: {}", f.member, f.target,
                                         kept.error().message()));
                        keep[p.file_step] = false;
                        continue;
                    }
                }
            }
            if (p.dir_step.has_value() && !fs::create_dirs(winpath::parent(f.target)).has_value())
                for (size_t i = 0; i < p.dir_steps; ++i)
                    if (!fs::exists(std::get<DirCreated>(journal_.steps[*p.dir_step + i]).path)) keep[*p.dir_step + i] = false;
            if (Status done = extract_verified_entry(zip_, f.member, f.target, f.sha256); !done.has_value()) {
                skip(fmt::format("{}: {}", f.member, done.error().message()));
                keep[p.file_step] = false;
            }
        }
        std::vector<Step> kept;
        for (size_t i = 0; i < journal_.steps.size(); ++i)
            if (keep[i]) kept.push_back(std::move(journal_.steps[i]));
        journal_.steps = std::move(kept);
        return save();
    }

    Status registry_item(const RegTreeItem& item, const registry::KeyNode& node) {
        std::vector<Write> writes;
        if (!journal_.dry_run && registry::reg_key_absent(item.hive, item.path, item.view))
            journal_.steps.push_back(RegKeyCreated{item.hive, item.path, item.view});
        plan_tree(item.hive, item.path, item.view, node, writes);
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
            const std::string child = fmt::format("{}\\{}", path, k.name);
            if (!journal_.dry_run && registry::reg_key_absent(hive, child, view))
                journal_.steps.push_back(RegKeyCreated{hive, child, view});
            plan_tree(hive, child, view, k, writes);
        }
    }

    const archive::ZipReader& zip_;
    Journal& journal_;
    const std::optional<std::string>& path_;
};

}  // namespace

Result<Journal> bundle_apply(std::string_view bundle, bool dry_run, const std::optional<std::string>& journal_path) {
    BundleCheck check = KX_TRY(bundle_info(bundle));
    if (!check.mismatched.empty() || !check.missing.empty())
        return fail("bundle failed verification: {} mismatched, {} missing - refusing to apply", check.mismatched.size(),
                    check.missing.size());
    Journal journal{std::string(kJournalSchema), std::string(update::kOwnVersion), unix_now(), std::string(bundle),
                    dry_run, {}, {}};
    if (!dry_run && journal_path.has_value())
        KX_TRY_CTX(write_apply_journal(journal, *journal_path), "cannot write the rollback journal at {}", *journal_path);
    archive::ZipReader zip = KX_TRY(open_bundle_zip(bundle));
    Applier apply(zip, journal, journal_path);
    const Bundle& manifest = check.bundle;

    for (const PlannedApp& app : manifest.plan.apps) {
        for (const Item& item : app.items) {
            if (const auto* f = std::get_if<FileItem>(&item)) {
                auto it = std::find_if(manifest.files.begin(), manifest.files.end(),
                                       [&](const BundleFile& b) { return b.item_id == f->id; });
                if (it == manifest.files.end()) {
                    apply.skip(fmt::format("{}: no payload in bundle", f->id));
                    continue;
                }
                const std::string target = expand_plan_path(f->dest);
                KX_TRY(apply.files({PayloadFile{target, payload_entry_name(*it), it->sha256, winpath::parent(target)}}));
            } else if (const auto* t = std::get_if<TreeItem>(&item)) {
                const std::string root = expand_plan_path(t->dest);
                std::vector<PayloadFile> group;
                bool any = false;
                for (const BundleFile& b : manifest.files) {
                    if (b.item_id != t->id) continue;
                    any = true;
                    Result<std::string> target = safe_join(root, b.rel);
                    if (!target.has_value()) {
                        (void)apply.save();
                        return fail(std::move(target.error()));
                    }
                    group.push_back({*target, payload_entry_name(b), b.sha256, root});
                    if (group.size() == kFilesPerGroup) {
                        KX_TRY(apply.files(group));
                        group.clear();
                    }
                }
                if (!any) apply.skip(fmt::format("{}: no payload in bundle", t->id));
                if (!group.empty()) KX_TRY(apply.files(group));
            } else if (const auto* r = std::get_if<RegTreeItem>(&item)) {
                auto it = std::find_if(manifest.registry.begin(), manifest.registry.end(),
                                       [&](const BundleFile& b) { return b.item_id == r->id; });
                if (it == manifest.registry.end()) {
                    apply.skip(fmt::format("{}: no registry snapshot in bundle", r->id));
                    continue;
                }
                registry::KeyNode node = KX_TRY(read_registry_snapshot(zip, r->id));
                KX_TRY(apply.registry_item(*r, node));
            } else if (const auto* s = std::get_if<ServiceItem>(&item)) {
                apply.skip(fmt::format("{}: service '{}' needs an elevated apply - not written", s->id, s->name));
            }
        }
    }
    if (!dry_run && journal_path.has_value()) KX_TRY(write_apply_journal(journal, *journal_path));
    return journal;
}

Result<RollbackReport> bundle_rollback(std::string_view journal_path, bool dry_run) {
    std::string text = KX_TRY_CTX(fs::read_file(journal_path), "cannot read journal {}", journal_path);
    Journal journal = KX_TRY_CTX(deserialize_journal(text), "journal is not readable");
    RollbackReport report;
    auto outcome = [&](bool undone, std::string what, std::string_view why) {
        if (undone)
            ++report.undone;
        else
            report.not_undone.push_back(fmt::format("{}: {}", what, why));
    };
    for (auto it = journal.steps.rbegin(); it != journal.steps.rend(); ++it) {
        if (const auto* f = std::get_if<FileWritten>(&*it)) {
            if (f->created) {
                if (!fs::exists(f->path)) {
                    outcome(false, f->path, "already gone");
                } else if (dry_run) {
                    outcome(true, f->path, "");
                } else {
                    Status gone = fs::remove_file(f->path);
                    outcome(gone.has_value(), f->path, gone.has_value() ? "" : gone.error().message());
                }
                continue;
            }
            const std::string backup = backup_path(journal_path, f->path);
            if (!fs::exists(backup)) {
                outcome(false, f->path, "its former content was not kept");
            } else if (dry_run) {
                outcome(true, f->path, "");
            } else {
                Status back = copy_file_atomic(backup, f->path);
                outcome(back.has_value(), f->path, back.has_value() ? "" : back.error().message());
            }
        } else if (const auto* d = std::get_if<DirCreated>(&*it)) {
            if (dry_run) {
                outcome(fs::is_dir(d->path), d->path, "already gone");
            } else {
                Status gone = fs::remove_dir(d->path);
                outcome(gone.has_value(), d->path, gone.has_value() ? "" : gone.error().message());
            }
        } else if (const auto* k = std::get_if<RegKeyCreated>(&*it)) {
            const std::string what = fmt::format("{}\\{}", k->hive, k->path);
            outcome(dry_run || registry::reg_delete_key(k->hive, k->path, k->view), what, "could not be deleted");
        } else if (const auto* v = std::get_if<RegValueSet>(&*it)) {
            const std::string what = fmt::format("{}\\{}\\{}", v->hive, v->path, v->name);
            if (!v->previous.has_value()) {
                const bool there = registry::reg_read_value(v->hive, v->path, v->name, v->view).has_value();
                if (!there)
                    outcome(false, what, "already gone");
                else
                    outcome(dry_run || registry::reg_delete_value(v->hive, v->path, v->name, v->view), what,
                            "could not be deleted");
                continue;
            }
            std::optional<std::vector<uint8_t>> data = from_hex(v->previous->second);
            if (!data.has_value()) {
                outcome(false, what, "its former data in the journal is not hexadecimal");
                continue;
            }
            if (dry_run) {
                outcome(true, what, "");
                continue;
            }
            Status back = registry::reg_write_value(v->hive, v->path, v->name, v->previous->first, *data, v->view);
            outcome(back.has_value(), what, back.has_value() ? "" : back.error().message());
        }
    }
    return report;
}

}  // namespace kibrax::bundle
