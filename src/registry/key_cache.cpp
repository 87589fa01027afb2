// Keys read once and kept for the lookups that follow.
#include "registry/key_cache.h"

#include <fmt/format.h>

namespace kibrax::registry {

const Key& KeyCache::key(const Place& place) {
    std::string_view path = place.path;
    while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    std::string id = fmt::format("{}{}{}", static_cast<int>(place.hive), static_cast<int>(place.view),
                                 platform::reg::folded_name(path));
    auto found = keys_.find(id);
    if (found != keys_.end()) return found->second;
    Result<Key> read = read_key(place, 0);
    return keys_.emplace(std::move(id), read.has_value() ? std::move(*read) : Key()).first->second;
}

}  // namespace kibrax::registry
