// Packing a plan into a bundle archive: every file under each Tree item's
// folder, each File item's file and a registry snapshot of each RegTree
// item, each with the SHA-256 of the very bytes packed, then the manifest.
#pragma once

#include <string>
#include <string_view>

#include "bundle/manifest.h"
#include "bundle/plan.h"
#include "util/error.h"

namespace kibrax::bundle {

// Depth of the registry snapshots packed; deeper keys are left out with a warning.
inline constexpr uint32_t kSnapshotDepth = 8;

// Whether output can name a bundle file: a full path, neither a drive root
// nor a folder. Fails with "cannot create {}" over the reason.
Status check_bundle_output(std::string_view output);

// Writes the bundle of plan to output and answers the manifest written.
// Problems with single files, keys and services become warnings appended to
// the manifest's copy of the plan (files of Tree items that cannot be opened
// are listed as locked; the output and its temporary file are left out when
// a folder holds them); the build fails with "cannot create {}" when the
// output cannot be made (an empty or relative path, a drive root and a folder included; check_bundle_output), with the error of a File item's file that cannot be
// read, and with the archive's error. The archive is written beside the
// output and renamed over it only once complete: a failed build leaves the
// output path as it was.
Result<Bundle> build_bundle(const Plan& plan, std::string_view output);

// "app.exe (pid 4711)" -> "app.exe": the text before the first " (pid",
// trimmed of Unicode white space; other texts whole (trimmed).
std::string strip_pid_suffix(std::string_view holder);

}  // namespace kibrax::bundle
