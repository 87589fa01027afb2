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

namespace kibrax::bundle {

struct RunProgress {
    uint64_t done = 0;   // payload files and registry items (apply) or steps (rollback) handled
    uint64_t total = 0;
    uint64_t bytes = 0;  // apply: bytes written so far
};

// How a caller follows and stops an apply or a rollback: the flag is looked
// at before each file or step (and between the blocks of a file), progress
// is told after each of them, and stopped says afterwards that it ended the
// run early (what was done stays journaled).
struct RunControl {
    const std::atomic<bool>* stop = nullptr;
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
// or below the target. Of the folders made for a file the outermost is
// journaled (its rollback removes the empty folders below it too).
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
};

// Undoes the journal's steps from the last to the first: files created are
// deleted, files overwritten get their former content back from
// backup_path(), folders created are removed with the empty folders below
// them, registry keys created are deleted and values set are put back. The
// apply's "{file}.kibrax-part" leftovers beside the files it journals go too,
// and so do the temporary files of ended runs beside the journal and in its
// backup folder. A rollback that ran to its end consumes the backups it
// restored (and the backup folder once empty); when no step failed on its
// way either, it retires the journal (retire_journal: "{journal}.undone"),
// so that a second rollback finds nothing to undo. One that stopped or
// failed part-way keeps its journal for a retry. Errors: "cannot read
// journal {}", "journal is not readable", "cannot retire journal {}".
Result<RollbackReport> bundle_rollback(std::string_view journal_path, bool dry_run, RunControl& control);
inline Result<RollbackReport> bundle_rollback(std::string_view journal_path, bool dry_run) {
    RunControl control;
    return bundle_rollback(journal_path, dry_run, control);
}

}  // namespace kibrax::bundle
