// Joining a relative path ("a\b") to a folder that is either a Windows text
// or a host path (a Linux user's folder, or a test's temporary one).
#pragma once

#include <string>

namespace kibrax::net {

// Windows texts join with '\'; a host path ("/...") joins with '/', its
// backslashes read as separators.
std::string join_path(const std::string& base, const std::string& rel_backslash);

}  // namespace kibrax::net
