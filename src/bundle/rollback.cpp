// Rolling a bundle apply back from its journal.
#include "bundle/apply.h"

#include <cerrno>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "bundle/run_files.h"
#include "history/journal_path.h"
#include "platform/fs.h"
#include "platform/link_finder.h"
#include "platform/winpath.h"
#include "registry/key_cache.h"
#include "registry/registry.h"
#include "transfer/file_digest.h"
#include "util/hex.h"

namespace kibrax::bundle {

namespace {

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
                progress_.bytes_total += weight[i];
            } else if (is_registry(journal.steps[i])) {
                ++registry_total_;
            }
        }
        std::vector<bool> stays(journal.steps.size(), false);
        auto record = [&](size_t index, const std::string& what, const StepResult& result) {
            if (result.outcome == Outcome::Undone)
                ++report.undone;
            else
                report.not_undone.push_back(fmt::format("{}: {}", what, result.why));
            stays[index] = result.outcome == Outcome::Again;
            any_again_ = any_again_ || stays[index];
        };
        size_t i = journal.steps.size();
        while (i > 0) {
            if (stop_asked(control_)) {
                control_.stopped = true;
                break;
            }
            const Step& step = journal.steps[i - 1];
            if (!is_registry(step)) {
                progress_.phase = RunPhase::Files;
                const auto [what, result] = undo(step);
                record(i - 1, what, result);
                progress_.bytes += weight[i - 1];
                tell(progress_.bytes, progress_.bytes_total);
                --i;
                continue;
            }
            // The registry steps from here down to the next other step (or
            // a stop) are undone with one commit. Each is told as handled
            // once it is decided, so that a stop between two of them leaves
            // the later ones out of the commit.
            progress_.phase = RunPhase::Registry;
            std::vector<size_t> run;
            std::vector<RegUndo> undos;
            for (size_t k = i; k > 0 && is_registry(journal.steps[k - 1]); --k) {
                if (!run.empty() && stop_asked(control_)) {
                    control_.stopped = true;
                    break;
                }
                run.push_back(k - 1);
                undos.push_back(plan_registry_undo(journal.steps[k - 1]));
                ++registry_done_;
                tell(registry_done_, registry_total_);
            }
            const std::vector<Status> done = changes_.commit();
            for (size_t k = 0; k < run.size(); ++k) {
                const RegUndo& u = undos[k];
                record(run[k], u.what, finish(u, u.change == RegUndo::kNoChange ? nullptr : &done[u.change]));
            }
            reads_.clear();
            i = run.back();
            if (control_.stopped) break;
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
        const auto& d = std::get<DirCreated>(step);
        return {d.path, remove_dir(d)};
    }

    // The digest of the file name in folder as it stands now.
    static Result<std::string> digest_in(const fs::HeldFolder& folder, std::string_view name) {
        fs::File in = KX_TRY(folder.open_read(name));
        return transfer::file_sha256(in);
    }

    // The file is still the one the apply wrote: its digest is the journal's.
    static Result<bool> still_written(const fs::HeldFolder& folder, std::string_view name, const FileWritten& f) {
        if (f.sha256.empty()) return true;  // a journal from before digests were kept
        return KX_TRY(digest_in(folder, name)) == f.sha256;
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
        // A journal from before digests were kept puts back over any file.
        if (st.has_value() && !f.sha256.empty()) {
            Result<std::string> now = digest_in(folder, name);
            if (!now.has_value()) return again(now.error().message());
            if (*now != f.sha256) {
                // Put back already (a run stopped after it, or a later write
                // of the same file undone just now): nothing more to do.
                Result<std::string> former = transfer::file_sha256(backup);
                if (former.has_value() && *now == *former) {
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

    static bool is_registry(const Step& step) {
        return std::holds_alternative<RegValueSet>(step) || std::holds_alternative<RegKeyCreated>(step);
    }

    // How the undo of one registry step ends: known without a change, or
    // told by its change in the commit.
    struct RegUndo {
        static constexpr size_t kNoChange = SIZE_MAX;
        enum class Kind {
            Known,
            KeptIfNotEmpty,  // a key above an item's own that is not empty
            DeleteValue,
            PutBack,
            DeleteKey,
            DeleteIfEmpty,
        };
        std::string what;
        Kind kind = Kind::Known;
        StepResult known{Outcome::Undone, {}};
        size_t change = kNoChange;
    };

    StepResult kept_not_empty() const {
        if (any_again_) return again("it still holds keys or values");
        return settled("it holds keys or values of others - kept");
    }

    StepResult finish(const RegUndo& u, const Status* done) const {
        using Kind = RegUndo::Kind;
        if (u.kind == Kind::Known) return u.known;
        if (u.kind == Kind::KeptIfNotEmpty) return kept_not_empty();
        if (done->has_value()) return undone();
        const Error& e = done->error();
        switch (u.kind) {
            case Kind::DeleteValue:
                return registry::not_found(e) ? settled("already gone") : again("could not be deleted");
            case Kind::PutBack:
                return again(e.message());
            case Kind::DeleteIfEmpty:
                if (registry::not_found(e)) return settled("already gone");
                if (registry::not_empty(e)) return kept_not_empty();
                return again("could not be deleted");
            default:
                return again("could not be deleted");
        }
    }

    // One step of the run told as handled.
    void tell(uint64_t phase_done, uint64_t phase_total) {
        ++progress_.done;
        progress_.phase_done = phase_done;
        progress_.phase_total = phase_total;
        if (control_.progress) control_.progress(progress_);
    }

    // A key as it was when the run of registry steps began, read once for
    // all its steps (absent when it could not be read); a dry run reads its
    // subkeys too, which tell whether a key above an item's own is empty.
    const std::optional<registry::Key>& key_before(const registry::Place& p) { return reads_.read(p); }

    // Decides the undo of a registry step from what its key was when the
    // run began, adding the change it needs to changes_.
    RegUndo plan_registry_undo(const Step& step) {
        using Kind = RegUndo::Kind;
        RegUndo u;
        auto change = [&](Kind kind) {
            u.kind = kind;
            u.change = changes_.size() - 1;
        };
        auto known = [&](StepResult r) {
            u.kind = Kind::Known;
            u.known = std::move(r);
        };
        if (const auto* k = std::get_if<RegKeyCreated>(&step)) {
            u.what = fmt::format("{}\\{}", k->hive, k->path);
            const Result<registry::Place> place = registry::Place::parse(k->hive, k->path, k->view);
            if (!k->if_empty) {
                if (dry_run_) known(undone());
                else if (!place.has_value()) known(again("could not be deleted"));
                else {
                    changes_.delete_key(*place);
                    change(Kind::DeleteKey);
                }
            } else if (!place.has_value()) {
                known(settled("already gone"));
            } else {
                const std::optional<registry::Key>& now = key_before(*place);
                if (now.has_value() && now->presence() == registry::Presence::Absent) {
                    known(settled("already gone"));
                } else if (!now.has_value() || !now->present()) {
                    u.kind = Kind::KeptIfNotEmpty;
                } else if (dry_run_) {
                    if (now->values().empty() && now->keys().empty()) known(undone());
                    else u.kind = Kind::KeptIfNotEmpty;
                } else {
                    // Emptiness is judged by the store as the commit
                    // reaches it, after the keys below are deleted.
                    changes_.delete_key(*place, registry::KeyRemoval::OnlyIfEmpty);
                    change(Kind::DeleteIfEmpty);
                }
            }
        } else {
            const auto& v = std::get<RegValueSet>(step);
            u.what = fmt::format("{}\\{}\\{}", v.hive, v.path, v.name);
            const Result<registry::Place> place = registry::Place::parse(v.hive, v.path, v.view);
            if (!v.previous.has_value()) {
                const std::optional<registry::Key>* now = place.has_value() ? &key_before(*place) : nullptr;
                if (now == nullptr || !now->has_value() || (*now)->value(v.name) == nullptr) known(settled("already gone"));
                else if (dry_run_) known(undone());
                else {
                    changes_.delete_value(*place, v.name);
                    change(Kind::DeleteValue);
                }
            } else if (std::optional<std::vector<uint8_t>> data = from_hex(v.previous->second); !data.has_value()) {
                known(settled("its former data in the journal is not hexadecimal"));
            } else if (dry_run_) {
                known(undone());
            } else if (!place.has_value()) {
                known(again(place.error().message()));
            } else {
                changes_.set_value(*place, v.name, v.previous->first, *data);
                change(Kind::PutBack);
            }
        }
        return u;
    }

    std::string journal_path_;
    bool dry_run_;
    RunControl& control_;
    RunProgress progress_;
    uint64_t registry_done_ = 0, registry_total_ = 0;
    std::vector<std::string> restored_;
    registry::Changes changes_;
    registry::KeyCache reads_{dry_run_ ? 1u : 0u};  // of the current run of registry steps
    bool any_again_ = false;  // a step of this run is left for a retry
};

}  // namespace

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
