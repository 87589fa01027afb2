// Member names read from an archive are untrusted: a name is only ever joined
// below a target folder when it cannot climb out of it.
#pragma once

#include <string_view>

#include "util/error.h"

namespace kibrax::archive {

// Refuses (with "unsafe member name: {}") a name winpath::safe_relative_path
// refuses, empty steps passed over (a folder member ends in "/").
Status check_member_name(std::string_view name);

}  // namespace kibrax::archive
