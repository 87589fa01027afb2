// Member names read from an archive are untrusted: a name is only ever joined
// below a target folder when it cannot climb out of it.
#pragma once

#include <string_view>

#include "util/error.h"

namespace kibrax::archive {

// Refuses (with "unsafe member name: {}") an empty name, a component ".."
// (between "/" or "\"), a name that starts with "/" or "\", and one that
// starts with a drive letter and a colon.
Status check_member_name(std::string_view name);

}  // namespace kibrax::archive
