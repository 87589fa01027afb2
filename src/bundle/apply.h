// Applying a bundle on the new PC, and rolling an apply back from its journal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/journal.h"
#include "util/error.h"
#include "util/stop_token.h"

namespace kibrax::bundle {

// What a run is busy with: the apply first checks the whole bundle
// ("verify"), then writes payload files ("files") and registry items
// ("registry") in plan order; a rollback undoes file and registry steps.
enum class RunPhase { Verify, Files, Registry };
// "verify", "files", "registry".
std::string_view phase_name(RunPhase phase);

struct RunProgress {
    uint64_t done = 0;         // payload files and registry items (apply) or steps (rollback) handled
    uint64_t total = 0;
    uint64_t bytes = 0;        // file bytes handled so far (written, or passed over with their file)
    uint64_t bytes_total = 0;  // all the file bytes of the run (0 while the bundle is checked)
    RunPhase phase = RunPhase::Files;
    uint64_t phase_done = 0;   // bytes for "verify" and "files", items for "registry"
    uint64_t phase_total = 0;
};

// How a caller follows and stops an apply or a rollback: the flag is looked
// at before each file or step (and between the blocks of a file), progress
// is told after each of them, and stopped says afterwards that it ended the
// run early (what was done stays journaled).
struct RunControl {
    StopToken stop;
    std::function<void(const RunProgress&)> progress;
    bool stopped = false;
};

// Verifies the bundle (any mismatched or missing member refuses it before
// anything changes), then writes its payload files and registry trees where
// the plan's items say, recording every change in the journal.
//
// Every destination must be a full path once its folder tokens are
// expanded; an item whose destination is not is skipped with "{id}: o
// destino precisa ser um caminho completo: {dest}". Every target path is
// checked before the first change: an unsafe one, or one longer than
// Windows takes, refuses the apply.
//
// A real run with a journal path first claims it (claim_apply_journal),
// writes the journal before its first change and, atomically, again before
// every group of changes with the changes it is about to make, so that an
// apply that ends early (a refusal, a failure, a crash) leaves a journal naming everything it may have written; a change
// that did not happen is taken out again. A file that an apply overwrites
// first has its former content copied to backup_path() beside the journal
// (and that copy goes again when the file was not replaced after all).
// Each file is written under "{target}.kibrax-part", never past the size the
// archive or the manifest declares, and renamed over its target only once
// its digest matches the manifest and it is on the disk (the files of a
// group are flushed together); nothing is written through a link at, above
// or below the target: the way to each target is looked at as it is
// written, and the folder reached is held open until its files are in
// place. A part file is created exclusively, a leftover one (a file, or a
// link) removed first. A file planned as new never replaces one that
// appeared meanwhile, nor one planned as there one that went: both are
// left as they are and reported. Of the folders made for a file the
// outermost is journaled (its rollback removes the empty folders below it
// too); each file's step carries the digest of what it wrote. Of a registry
// item whose key is absent, the item's key is journaled, and before it the
// absent keys above it, to be deleted only while empty.
//
// What a dry run counts is what a real run would write: files behind a link,
// or named twice in one group without letter case, are passed over alike.
//
// Errors: bundle_info's; "bundle failed verification: {} mismatched, {}
// missing - refusing to apply"; "cannot write the rollback journal at {}";
// "unsafe path refused in bundle: {}", "unsafe path component refused in
// bundle: {}", "path too long in bundle: {}"; "bundle entry missing: {}",
// "registry snapshot is not readable"; "cannot write journal {}".
Result<Journal> bundle_apply(std::string_view bundle, bool dry_run, const std::optional<std::string>& journal_path,
                             RunControl& control);
inline Result<Journal> bundle_apply(std::string_view bundle, bool dry_run, const std::optional<std::string>& journal_path) {
    RunControl control;
    return bundle_apply(bundle, dry_run, journal_path, control);
}

struct RollbackReport {
    uint64_t undone = 0;                  // steps really undone (in a dry run: that would be)
    std::vector<std::string> not_undone;  // "{what}: {why}" for every other step, last step first
    std::vector<std::string> warnings;    // the work is done, but: "cannot retire journal {}: {}"
};

// Undoes the journal's steps from the last to the first: files created are
// deleted, files overwritten get their former content back from
// backup_path(), folders created are removed with the empty folders below
// them, registry keys created are deleted (those above an item's own only
// when empty) and values set are put back. Nothing is written or deleted
// through a link on a journaled path: such a step is named in not_undone. A
// file goes, or gets its former content back, only while it is still what
// the apply wrote (its journaled digest); one changed since is kept and
// named. The apply's "{file}.kibrax-part" leftovers beside the files it
// journals go too (a leftover that is a link, as a link), and so do the
// temporary files of ended runs beside the journal and in its backup
// folder.
//
// A rollback that stopped, or whose steps failed where a retry may do
// better, rewrites its journal down to the steps it has not undone before
// it answers, and consumes the backups it put back that no such step needs:
// a retry repeats nothing already done. One that left nothing to undo
// retires the journal (retire_journal: "{journal}.undone"); when that fails
// it empties the journal of its steps and answers with a warning. Errors:
// "este registro já foi revertido" (a retired journal), "cannot read
// journal {}", "journal is not readable", "cannot write journal {}".
Result<RollbackReport> bundle_rollback(std::string_view journal_path, bool dry_run, RunControl& control);
inline Result<RollbackReport> bundle_rollback(std::string_view journal_path, bool dry_run) {
    RunControl control;
    return bundle_rollback(journal_path, dry_run, control);
}

}  // namespace kibrax::bundle
