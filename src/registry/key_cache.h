// Live values of many places, each key read once: for callers that check
// value after value spread over a few keys before they change any.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "registry/key_read.h"
#include "registry/place.h"

namespace kibrax::registry {

class KeyCache {
public:
    // Keys are read with their subkeys down to depth levels (0: values only).
    explicit KeyCache(uint32_t depth = 0) : depth_(depth) {}

    // The key as the first read of it saw it; absent when it could not be
    // read. The answer stays valid until clear() and does not see changes
    // made after that read.
    const std::optional<Key>& read(const Place& place);
    // The same, a key that could not be read taken as an absent one.
    const Key& key(const Place& place);
    // Null when the key or the value is not there.
    const RegValue* value(const Place& place, std::string_view name) { return key(place).value(name); }
    // Forgets every read, so the next look reads the store again.
    void clear() { keys_.clear(); }

private:
    uint32_t depth_;
    std::unordered_map<std::string, std::optional<Key>> keys_;  // by Place::key_id
};

}  // namespace kibrax::registry
