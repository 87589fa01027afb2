// Opening a bundle, reading its manifest and reading back every member it
// lists against its digest, before anything is shown or applied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_reader.h"
#include "bundle/manifest.h"
#include "util/error.h"

namespace kibrax::bundle {

struct BundleCheck {
    Bundle bundle;
    std::vector<std::string> mismatched;  // member names whose digest differs, in manifest order
    std::vector<std::string> missing;     // member names the archive lacks
    uint64_t checked = 0;                 // members read and judged
};

// The bundle file as an archive. Fails with "{} is not a file" for a pipe,
// a device or a folder, "cannot open {}" (the OS error beneath), "not a movable bundle (zip)" (the archive reader's error
// beneath), or "unsafe member name: {}" when a member's name could leave
// the folder it is unpacked into.
Result<archive::ZipReader> open_bundle_zip(std::string_view path);
// Its manifest: the errors of open_bundle_zip, "bundle has no manifest.json",
// the archive reader's error when the member cannot be read, "manifest.json
// is not readable" (the record reader's message beneath).
Result<Bundle> open_bundle(std::string_view path);
// The manifest and every member it lists (files, then registry) read back
// and digested; a member listed twice is read and counted for each entry,
// each against its own digest. A member holding more than the apply would
// write of it (a file past its declared size, a snapshot past
// kSnapshotLimit) is mismatched, read no further than one byte past that.
// A member that cannot be read ends the check with the reader's error.
Result<BundleCheck> bundle_info(std::string_view path);
// "{} app(s), {} file(s) ({}), {} registry subtree(s)".
std::string bundle_summary(const Bundle& bundle);

}  // namespace kibrax::bundle
