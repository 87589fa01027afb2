// Reading a registry key with its values and subkeys in one visit of the
// store, and the text of a value read that way.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/place.h"
#include "util/error.h"

namespace kibrax::registry {

struct RegValue {
    uint32_t vtype = 0;
    std::vector<uint8_t> data;
    bool operator==(const RegValue&) const = default;
};

struct NamedValue {
    std::string name;  // "" is the default value
    RegValue value;
};

enum class Presence {
    Absent,   // the key is not there
    Denied,   // the key is there but may not be opened: nothing of it is known
    Present,
};

// A key as one read saw it. Names are looked up as the registry compares
// them (without case).
class Key {
public:
    const std::string& name() const { return name_; }  // as stored ("" for a hive root or an absent key)
    Presence presence() const { return presence_; }
    bool present() const { return presence_ == Presence::Present; }
    // In the order they were created; a value of a type above 11 is left out.
    const std::vector<NamedValue>& values() const { return values_; }
    // In the order they were created; empty below the depth read.
    const std::vector<Key>& keys() const { return keys_; }
    const RegValue* value(std::string_view name) const;
    const Key* subkey(std::string_view name) const;

private:
    friend Result<Key> read_key(const Place& place, uint32_t depth);
    friend struct KeyBuilder;
    std::string name_;
    Presence presence_ = Presence::Absent;
    std::vector<NamedValue> values_;
    std::vector<Key> keys_;
    std::unordered_map<std::string, size_t> value_index_, key_index_;  // by folded name
};

inline constexpr uint32_t kEveryLevel = std::numeric_limits<uint32_t>::max();

// The key at place with its values and, down to depth levels (0: values
// only, kEveryLevel: all), its subkeys, in one visit of the store. A key that
// is not there, or may not be opened, is a Key that says so; a subkey that
// may not be opened is listed as Denied. Error: "cannot read {hive}\{path}
// (view {})" over the store's error, for a path with an empty name inside
// ("a\\b") or a store that cannot be read.
Result<Key> read_key(const Place& place, uint32_t depth);

// The same for a key named by its hive, path and view texts, for readers
// to whom a key that is not there and one they cannot read are alike:
// absent for an unsupported hive, a missing or unreadable key, or an error.
std::optional<Key> read_present_key(std::string_view hive, std::string_view path, std::string_view view,
                                    uint32_t depth);

// The key as read_key(place, 0) reads it, for a caller that must open an
// existing key: the system's error when it is not there or may not be opened
// ("The system cannot find the file specified. (os error 2)", "Access is
// denied. (os error 5)"), or when the store cannot be read.
Result<Key> open_key(const Place& place);

// The text of a REG_SZ or REG_EXPAND_SZ value (not expanded, not trimmed,
// every NUL at its end dropped); absent for a missing value or another type.
std::optional<std::string> read_text(const Key& key, std::string_view value_name);
// The strings of a REG_MULTI_SZ value joined by line feeds (every NUL at its
// end dropped, each one between them a line feed); absent for a missing value
// or another type.
std::optional<std::string> read_lines(const Key& key, std::string_view value_name);

// The subkeys that could be read, in ascending byte order of their names
// (the order reg_list_subkeys gives).
std::vector<const Key*> subkeys_by_name(const Key& key);

// Windows value type numbers, and a REG_SZ or REG_EXPAND_SZ text as its
// bytes (UTF-16LE with its terminating NUL) and back, for the values callers
// write and the data they keep.
using platform::reg::kNone, platform::reg::kSz, platform::reg::kExpandSz, platform::reg::kBinary,
    platform::reg::kDword, platform::reg::kDwordBigEndian, platform::reg::kMultiSz, platform::reg::kQword;
using platform::reg::sz_bytes, platform::reg::sz_text;

}  // namespace kibrax::registry
