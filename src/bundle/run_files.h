// What a bundle apply and its rollback share to put files in place: the
// part file beside a target, whole copies and digests of open files, and
// the caller's stop flag.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bundle/apply.h"
#include "platform/fs.h"
#include "platform/link_finder.h"
#include "util/error.h"

namespace kibrax::bundle {

inline constexpr std::string_view kPartSuffix = ".kibrax-part";

// The apply's temporary name for a file name, in the same folder.
std::string part_name(std::string_view name);

// True once the caller asked the run to stop.
bool stop_asked(const RunControl& control);

// Copies in to out to its end, telling on_bytes of each block.
Status copy_stream(fs::File& in, fs::File& out, const std::function<void(uint64_t)>& on_bytes = {});

// Opens a part file of name in folder, exclusively: a leftover of an
// earlier run (a file, or a link someone planted) is removed first, never
// followed.
Result<fs::File> create_part(const fs::HeldFolder& folder, std::string_view name);

}  // namespace kibrax::bundle
