// The rules a path from a peer meets before the receiver acts on it, and
// joining such a path below a folder that is either a Windows text or a
// host path (a Linux user's folder, or a test's temporary one).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "util/error.h"

namespace kibrax::net {

// A relative path from a peer in backslash form, or "caminho recusado: {}"
// with the text as received.
Result<std::string> check_relative_path(std::string_view text);

// Windows texts join with '\'; a host path ("/...") joins with '/', its
// backslashes read as separators.
std::string join_path(const std::string& base, const std::string& rel_backslash);

// Where a checked relative path lands under the target folder, and what is
// there now.
struct Landing {
    std::string path;
    fs::Stat last;               // the last component, links not followed (Missing: nothing)
    bool parent_exists = false;  // every folder on the way is already there
    // Why the first missing component could not be looked at, when that was
    // not simply its absence (a file on the way, a name too long).
    std::optional<Error> blocked;
};

enum class LastLink { Refused, Allowed };
// The landing of rel (backslash form) below target, or nothing when an
// existing folder on the way is a link or junction: received paths never
// leave the target through one. The last component may be a link only when
// allowed (a file written there replaces the link, it does not follow it).
// Each call looks at the disk again.
std::optional<Landing> land_without_links(const std::string& target, const std::string& rel, LastLink last_link);

}  // namespace kibrax::net
