// ZIP archives we write, read by someone else's readers: unzip -t and
// Python's zipfile, plus a look at every member's header fields.
#pragma once

#include <string>
#include <vector>

namespace kibrax::testing {

struct ZipOutsideView {
    std::string failure;             // empty when both readers accepted the archive
    std::vector<std::string> names;  // members' stored bytes in central-directory order (Python's view)
};

// Runs `unzip -tq` and Python's zipfile (testzip, reading every member to
// its end) over a host path. With attributes set, also requires of every
// member: Deflate, DOS time 1980-01-01 00:00:00, external attributes
// 0x81A40000, the UTF-8 name bit exactly on non-ASCII names that are valid
// UTF-8, and the ZIP64 extra field in its local header.
ZipOutsideView zip_outside_check(const std::string& host_path, bool attributes);

}  // namespace kibrax::testing
