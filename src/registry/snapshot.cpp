// Taking registry snapshots and rendering value previews.
#include "registry/snapshot.h"

#include "util/hex.h"

#include <algorithm>

#include <fmt/format.h>

namespace kibrax::registry {

namespace reg = platform::reg;

namespace {

// Takes a key tree in one store visit and turns it into sorted KeyNode records, with the data as
// hex and a short preview for display. reg_snapshot_key reads the tree and node_of converts it
// level by level, calling value_preview for the values it keeps. The JSON functions write and read
// those records without touching the store. little_endian expects its caller to have checked that
// the data holds enough bytes.
uint64_t little_endian(const std::vector<uint8_t>& d, size_t bytes) {
    uint64_t n = 0;
    for (size_t i = 0; i < bytes; ++i) n |= static_cast<uint64_t>(d[i]) << (8 * i);
    return n;
}

std::string multi_sz_preview(const std::vector<uint8_t>& d) {
    std::vector<std::string> parts;
    const size_t units = d.size() / 2;
    size_t start = 0;
    // Runs one step past the last unit so that a final string without its NUL is still taken.
    // Testing end first keeps that extra step from reading beyond the data. An odd last byte is
    // ignored.
    for (size_t k = 0; k <= units; ++k) {
        const bool end = k == units;
        if (!end && (d[2 * k] != 0 || d[2 * k + 1] != 0)) continue;
        // With "a", NUL, "b", NUL, NUL, the strings end at units 1 and 3; at unit 4 start is also
        // 4, so the list ends and the preview is "a; b".
        if (k == start) break;  // an empty string ends the list
        parts.push_back(reg::utf16le_text(d.data() + 2 * start, 2 * (k - start)));
        start = k + 1;
        if (end) break;
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += "; ";
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string hex_bytes(const std::vector<uint8_t>& data) { return to_hex(data); }

std::optional<std::vector<uint8_t>> bytes_from_hex(std::string_view hex) { return from_hex(hex); }

std::string value_preview(uint32_t vtype, const std::vector<uint8_t>& data) {
    switch (vtype) {
        case reg::kSz:
        case reg::kExpandSz:
            return reg::sz_text(data);
        case reg::kDword:
            if (data.size() >= 4) {
                // Bytes past the fourth are ignored: 2c 01 00 00 shows as "0x0000012c (300)". Data
                // that is too short falls through to the byte count.
                const auto n = static_cast<uint32_t>(little_endian(data, 4));
                return fmt::format("0x{:08x} ({})", n, n);
            }
            break;
        case reg::kQword:
            if (data.size() >= 8) return fmt::format("0x{:016x}", little_endian(data, 8));
            break;
        case reg::kMultiSz:
            if (data.size() >= 4) return multi_sz_preview(data);
            break;
        default:
            break;
    }
    return fmt::format("<{} bytes>", data.size());
}

namespace {

// The node of a key as one read of the store saw it; a subkey that does not
// open is left out, as its enumeration would be.
KeyNode node_of(reg::KeyTree&& tree, std::string name) {
    KeyNode node;
    node.name = std::move(name);
    for (reg::RawValue& v : tree.values) {
        if (v.type > reg::kLastType) continue;
        std::string preview = value_preview(v.type, v.data);
        node.values.push_back(Value{std::move(v.name), v.type, hex_bytes(v.data), std::move(preview)});
    }
    // Sorting makes the document independent of the order in which the store lists values and
    // subkeys, so equal content compares and serializes alike.
    std::sort(node.values.begin(), node.values.end(), [](const Value& a, const Value& b) { return a.name < b.name; });
    for (reg::KeyTree& sub : tree.keys) {
        if (!sub.readable) continue;
        std::string sub_name = sub.name;
        node.keys.push_back(node_of(std::move(sub), std::move(sub_name)));
    }
    std::sort(node.keys.begin(), node.keys.end(), [](const KeyNode& a, const KeyNode& b) { return a.name < b.name; });
    return node;
}

}  // namespace

std::string serialize_key_node(const KeyNode& node) { return json::write_compact(node); }
std::string serialize_value(const Value& value) { return json::write_compact(value); }
Result<KeyNode> deserialize_key_node(std::string_view text) { return json::read<KeyNode>(text); }

Result<KeyNode> reg_snapshot_key(std::string_view hive, std::string_view path,
                                 std::string_view view, uint32_t depth) {
    const Place place = KX_TRY(Place::parse(hive, path, view));
    Result<reg::KeyTree> tree = reg::read_tree(place.hive, place.path, place.view, depth);
    // A root that is missing or denied is an error here, unlike in read_key, so an empty node
    // means a key that was read and had nothing to list.
    if (!tree.has_value())
        return fail(Error(fmt::format("cannot read {}\\{} (view {})", hive, path, view), std::move(tree.error())));
    // The root takes the path text as given, with its case and trailing backslashes, instead of
    // the name the store holds.
    return node_of(std::move(*tree), std::string(path));
}

}  // namespace kibrax::registry
