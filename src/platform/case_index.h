// Which entry of a host folder a name means when letter case is ignored, as
// Windows means it: by the path mapping of fs_posix.cpp, and by the copy
// engine, which addresses its destination folders on the host directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kibrax::fs {

// The stored name of the entry of `folder` (a host path) that equals `name`
// without ASCII case; none when there is no such entry or no such folder.
//
// A folder is listed once, then kept exact by the host's change
// notifications: a lookup in a folder of thousands of names costs no listing
// while files are created in it. On a file system whose changes are not all
// notified here (a network share, say), every lookup lists the folder.
std::optional<std::string> find_without_case(const std::string& folder, std::string_view name);

// Every stored name of `folder` that equals `name` without ASCII case, in no
// set order: more than one is a pair Windows could never hold, which a
// process of this host can make between a lookup and a create.
std::vector<std::string> names_without_case(const std::string& folder, std::string_view name);

}  // namespace kibrax::fs
