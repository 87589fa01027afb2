// Registry changes collected and made together: one lock of the store and
// one save for all of them, one outcome per change.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_store.h"
#include "registry/place.h"
#include "util/error.h"

namespace kibrax::registry {

enum class KeyRemoval {
    Tree,         // the key with everything below it
    OnlyIfEmpty,  // the key only while it holds no value and no subkey
};

class Changes {
public:
    // Creates the key and its missing parents, then sets the value. A type
    // number above 11 is written as REG_BINARY with the same bytes.
    void set_value(const Place& key, std::string_view name, uint32_t vtype, std::span<const uint8_t> data);
    void delete_value(const Place& key, std::string_view name);
    void delete_key(const Place& key, KeyRemoval removal = KeyRemoval::Tree);

    size_t size() const { return changes_.size(); }
    bool empty() const { return changes_.empty(); }

    // Makes the changes in the order they were added, under one lock of the
    // store and with one save, and answers one outcome per change in that
    // order; the collection is empty afterwards. Each change sees the ones
    // before it done. A change that fails changes nothing, and the others
    // are made all the same; when the store cannot be read or saved, every
    // change fails and none of them is kept.
    //
    // Errors: set_value "cannot create {hive}\{path} (view {}): {cause}" when
    // its key cannot be made (the cause's whole chain in the text), else
    // "cannot write value {} in {hive}\{path}"; delete_value "cannot delete
    // value {} in {hive}\{path}" (a missing value, or key, fails: see
    // not_found); delete_key "cannot delete {hive}\{path} (view {})" (a
    // missing key is no failure for KeyRemoval::Tree, but is for OnlyIfEmpty;
    // a key that is not empty fails OnlyIfEmpty, see not_empty; an empty path
    // and the root of a loaded hive are refused). The store's error is the
    // cause of each.
    std::vector<Status> commit();

private:
    struct Names {
        std::string shown;  // the place as messages name it
        std::string view_name;
    };
    void add(platform::reg::Change change, const Place& key);
    std::vector<platform::reg::Change> changes_;
    std::vector<Names> names_;
};

// The change failed because its key or value was not there.
bool not_found(const Error& e);
// The change failed because the key still held values or subkeys.
bool not_empty(const Error& e);

}  // namespace kibrax::registry
