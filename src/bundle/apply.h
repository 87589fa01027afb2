// Applying a bundle on the new PC, and rolling an apply back from its journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/journal.h"
#include "util/error.h"

namespace kibrax::bundle {

// Verifies the bundle (any mismatched or missing member refuses it before
// anything changes), then writes its payload files and registry trees where
// the plan's items say, recording every change in the journal.
//
// A real run with a journal path writes the journal before its first change
// and, atomically, again before every group of changes with the changes it
// is about to make, so that an apply that ends early (a refusal, a failure, a
// crash) leaves a journal naming everything it may have written; a change
// that did not happen is taken out again. A file that an apply overwrites
// first has its former content copied to backup_path() beside the journal.
// Each file is written under a temporary name and renamed over its target
// only once its digest matches the manifest; nothing is written through a
// link met below a Tree item's folder, nor over a link.
//
// Errors: bundle_info's; "bundle failed verification: {} mismatched, {}
// missing - refusing to apply"; "cannot write the rollback journal at {}";
// "unsafe path refused in bundle: {}", "unsafe path component refused in
// bundle: {}"; "bundle entry missing: {}", "registry snapshot is not
// readable"; "cannot write journal {}".
Result<Journal> bundle_apply(std::string_view bundle, bool dry_run, const std::optional<std::string>& journal_path);

struct RollbackReport {
    uint64_t undone = 0;                  // steps really undone (in a dry run: that would be)
    std::vector<std::string> not_undone;  // "{what}: {why}" for every other step, last step first
};

// Undoes the journal's steps from the last to the first: files created are
// deleted, files overwritten get their former content back from
// backup_path(), folders created are removed when empty, registry keys
// created are deleted and values set are put back. Errors: "cannot read
// journal {}", "journal is not readable".
Result<RollbackReport> bundle_rollback(std::string_view journal_path, bool dry_run);

}  // namespace kibrax::bundle
