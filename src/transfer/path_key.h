// Folder paths as keys that compare the way the file system does: the
// verbatim prefix, separator style and ASCII case left out, links resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kibrax::transfer {

struct PathKey {
    std::string root;
    std::vector<std::string> parts;
};

PathKey key_of(std::string_view path);
// True when inner equals outer or lies below it, whole components compared.
bool within(const PathKey& inner, const PathKey& outer);
// The canonical form of an existing path, or nothing.
std::optional<PathKey> canonical_key(std::string_view path);
// Where a folder would be once created: the canonical form of its longest
// existing leading part, followed by the names that do not exist yet.
std::optional<PathKey> resolve_destination(std::string_view dst);

}  // namespace kibrax::transfer
