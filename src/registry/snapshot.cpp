// Taking registry snapshots and rendering value previews.
#include "registry/snapshot.h"

#include "util/hex.h"

#include <algorithm>

#include <fmt/format.h>

namespace kibrax::registry {

namespace reg = platform::reg;

namespace {

constexpr uint32_t kMaxType = 11;

uint64_t little_endian(const std::vector<uint8_t>& d, size_t bytes) {
    uint64_t n = 0;
    for (size_t i = 0; i < bytes; ++i) n |= static_cast<uint64_t>(d[i]) << (8 * i);
    return n;
}

std::string multi_sz_preview(const std::vector<uint8_t>& d) {
    std::vector<std::string> parts;
    const size_t units = d.size() / 2;
    size_t start = 0;
    for (size_t k = 0; k <= units; ++k) {
        const bool end = k == units;
        if (!end && (d[2 * k] != 0 || d[2 * k + 1] != 0)) continue;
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

KeyNode build_key_node(const OpenKey& key, std::string name, uint32_t depth) {
    KeyNode node;
    node.name = std::move(name);
    if (auto vals = reg::values(key.hive, key.path, key.view); vals.has_value()) {
        for (auto& v : *vals) {
            if (v.type > kMaxType) continue;
            node.values.push_back(Value{v.name, v.type, hex_bytes(v.data), value_preview(v.type, v.data)});
        }
    }
    std::sort(node.values.begin(), node.values.end(),
              [](const Value& a, const Value& b) { return a.name < b.name; });
    if (depth == 0) return node;
    std::string_view base = key.path;
    while (!base.empty() && base.back() == '\\') base.remove_suffix(1);
    if (auto subs = reg::subkeys(key.hive, key.path, key.view); subs.has_value()) {
        for (auto& sub : *subs) {
            OpenKey child{key.hive, base.empty() ? sub : fmt::format("{}\\{}", base, sub), key.view};
            // A subkey that does not open is left out, as its enumeration would be.
            if (!reg::key_exists(child.hive, child.path, child.view)) continue;
            node.keys.push_back(build_key_node(child, std::move(sub), depth - 1));
        }
    }
    std::sort(node.keys.begin(), node.keys.end(),
              [](const KeyNode& a, const KeyNode& b) { return a.name < b.name; });
    return node;
}

std::string serialize_key_node(const KeyNode& node) { return json::write_compact(node); }
std::string serialize_value(const Value& value) { return json::write_compact(value); }
Result<KeyNode> deserialize_key_node(std::string_view text) { return json::read<KeyNode>(text); }
Result<Value> deserialize_value(std::string_view text) { return json::read<Value>(text); }

Result<KeyNode> reg_snapshot_key(std::string_view hive, std::string_view path,
                                 std::string_view view, uint32_t depth) {
    const auto h = parse_hive(hive);
    if (!h.has_value()) return fail("unsupported hive: {}", hive);
    OpenKey key{*h, std::string(path), view_of(view)};
    // Opening for reading is what values() does; its error is the cause.
    if (auto opened = reg::values(key.hive, key.path, key.view); !opened.has_value())
        return fail(Error(fmt::format("cannot read {}\\{} (view {})", hive, path, view),
                          std::move(opened.error())));
    return build_key_node(key, std::string(path), depth);
}

}  // namespace kibrax::registry
