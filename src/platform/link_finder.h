// Links standing on the way to a target: a restore or an apply that wrote
// through one would write wherever it points, outside the target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kibrax::fs {

// Finds the first entry at a target or above it, up to its drive root,
// that is a link (a symbolic link or a junction); an entry that does not
// exist is none. Folders found free of links are remembered, so that many
// targets under one tree cost one look per folder: use one finder per run,
// since a folder may become a link later.
class LinkFinder {
public:
    std::optional<std::string> first_link(std::string_view target);

private:
    std::unordered_set<std::string> clear_;  // ASCII lower-cased
};

}  // namespace kibrax::fs
