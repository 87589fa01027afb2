// Windows path texts to host paths through the machine's drive map: the
// one place the file facade's POSIX files turn a text into a host path.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace kibrax::fs::detail {

struct Located {
    std::string host;
    char drive = 0;  // 0: a host path outside every drive
    bool device = false;  // a raw volume or a device of the object namespace
};

// Where path lies on the host, found as fs::host_path describes; a text with
// a NUL fails (os error 22), an empty one as missing (os error 2).
Result<Located> locate(std::string_view path);

}  // namespace kibrax::fs::detail
