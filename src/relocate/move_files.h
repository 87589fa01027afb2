// Small file helpers shared by the move run and its undo.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kibrax::relocate {

// path moved from below from_root to below to_root (components compared
// without ASCII case); nothing when path does not lie in from_root.
std::optional<std::string> rebase_path(std::string_view path, std::string_view from_root,
                                       std::string_view to_root);

// Copies src over dst (replacing it), reads the copy back to confirm it and
// gives it src's last-write time, so a backup put back leaves no trace.
// Fails with the system's error, or "{}: hash mismatch after copy".
Status copy_file_with_time(std::string_view src, std::string_view dst);

}  // namespace kibrax::relocate
