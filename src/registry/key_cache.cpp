// Keys read once and kept for the lookups that follow.
#include "registry/key_cache.h"

namespace kibrax::registry {

const std::optional<Key>& KeyCache::read(const Place& place) {
    auto [it, fresh] = keys_.try_emplace(place.key_id());
    if (fresh) {
        Result<Key> k = read_key(place, depth_);
        if (k.has_value()) it->second = std::move(*k);
    }
    return it->second;
}

const Key& KeyCache::key(const Place& place) {
    static const Key kAbsent;
    const std::optional<Key>& k = read(place);
    return k.has_value() ? *k : kAbsent;
}

}  // namespace kibrax::registry
