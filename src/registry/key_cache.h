// Live values of many places, each key read once: for callers that check
// value after value spread over a few keys before they change any.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "registry/key_read.h"
#include "registry/place.h"

namespace kibrax::registry {

class KeyCache {
public:
    // The key's values as the first read of it saw them; a key that could
    // not be read is an absent one. The answer stays valid as long as the
    // cache does, and does not see changes made after that read.
    const Key& key(const Place& place);
    // Null when the key or the value is not there.
    const RegValue* value(const Place& place, std::string_view name) { return key(place).value(name); }

private:
    std::map<std::string, Key> keys_;  // by hive, view and folded path
};

}  // namespace kibrax::registry
