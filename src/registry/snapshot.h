// Registry snapshots: a key with its values and, down to a depth, its
// subkeys, as a tree of KeyNode records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.h"
#include "util/error.h"
#include "util/json.h"

namespace kibrax::registry {

struct Value {
    std::string name;       // "" is the key's default value
    uint32_t vtype = 0;     // 0 to 11
    std::string bytes_hex;  // the data, two lowercase digits a byte
    std::string preview;    // for display only; never read back
    bool operator==(const Value&) const = default;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("Value", field("name", &Value::name), field("vtype", &Value::vtype),
                      field("bytes_hex", &Value::bytes_hex), field("preview", &Value::preview));
    }
};

struct KeyNode {
    std::string name;             // the root: the key path asked for; else the subkey's name
    std::vector<Value> values;    // sorted by name (bytes)
    std::vector<KeyNode> keys;    // sorted by name (bytes); empty at the depth limit
    bool operator==(const KeyNode&) const = default;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("KeyNode", field("name", &KeyNode::name), field("values", &KeyNode::values),
                      field("keys", &KeyNode::keys));
    }
};

// The snapshot of a key: depth 0 gives its values only, each further step one
// more level of subkeys. Errors: "unsupported hive: {}" and "cannot read
// {}\{} (view {})" (the system's error as its cause). Below the root, what
// cannot be read is left out. Subkeys are read in the view asked for, all in
// one visit of the store.
Result<KeyNode> reg_snapshot_key(std::string_view hive, std::string_view path,
                                 std::string_view view, uint32_t depth);

// The snapshot document: one KeyNode as compact JSON (keys in declared order,
// no white space), as bundles store it.
std::string serialize_key_node(const KeyNode& node);
std::string serialize_value(const Value& value);
// A snapshot document read by the strict record rules: every key required,
// unknown keys skipped, "duplicate field `{}`", "missing field `{}`", the array
// form of a record accepted, only white space after it. bytes_hex is not
// checked here: bytes_from_hex does that when the data is used.
Result<KeyNode> deserialize_key_node(std::string_view text);

// The short rendering of a value shown beside it ("0x000000ff (255)", "<3 bytes>").
std::string value_preview(uint32_t vtype, const std::vector<uint8_t>& data);
std::string hex_bytes(const std::vector<uint8_t>& data);
// The bytes of a bytes_hex text (lower or upper case digits), absent when
// it is not an even run of hexadecimal digits.
std::optional<std::vector<uint8_t>> bytes_from_hex(std::string_view hex);

}  // namespace kibrax::registry
