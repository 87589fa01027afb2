// Reading a key tree from the machine's store.
#include "registry/key_read.h"

#include <algorithm>

#include <fmt/format.h>

namespace kibrax::registry {

namespace reg = platform::reg;

// Turns the raw tree of one store visit into Key objects and answers lookups and text reads from
// them. read_key and open_key both build through KeyBuilder, which may write Key's private fields;
// they differ in that read_key turns a missing or denied key into a Key with that presence, while
// open_key passes the error on. Lookups go by folded name through maps that hold positions in the
// vectors, not pointers, so they still hold after a Key is copied or moved.
struct KeyBuilder {
    static Key build(reg::KeyTree&& tree) {
        Key k;
        k.name_ = std::move(tree.name);
        k.presence_ = tree.readable ? Presence::Present : Presence::Denied;
        k.values_.reserve(tree.values.size());
        for (reg::RawValue& v : tree.values) {
            // A skipped value takes no position: of values with types 1, 12 and 4, the last is
            // stored and indexed at 1.
            if (v.type > reg::kLastType) continue;
            // The size before push_back is the position the value is about to get, and the name
            // must be folded before the next line moves it away. emplace keeps the first of two
            // names that fold alike.
            k.value_index_.emplace(reg::folded_name(v.name), k.values_.size());
            k.values_.push_back(NamedValue{std::move(v.name), RegValue{v.type, std::move(v.data)}});
        }
        k.keys_.reserve(tree.keys.size());
        for (reg::KeyTree& sub : tree.keys) {
            k.key_index_.emplace(reg::folded_name(sub.name), k.keys_.size());
            k.keys_.push_back(build(std::move(sub)));
        }
        return k;
    }
    static Key of(Presence presence) {
        Key k;
        k.presence_ = presence;
        return k;
    }
};

const RegValue* Key::value(std::string_view name) const {
    const auto it = value_index_.find(reg::folded_name(name));
    return it == value_index_.end() ? nullptr : &values_[it->second].value;
}

const Key* Key::subkey(std::string_view name) const {
    const auto it = key_index_.find(reg::folded_name(name));
    return it == key_index_.end() ? nullptr : &keys_[it->second];
}

Result<Key> read_key(const Place& place, uint32_t depth) {
    Result<reg::KeyTree> tree = reg::read_tree(place.hive, place.path, place.view, depth);
    if (tree.has_value()) return KeyBuilder::build(std::move(*tree));
    switch (reg::error_code(tree.error())) {
        // Absent and denied are successful results, so has_value() alone does not tell a caller
        // that the key was there; presence() does.
        case reg::kErrorFileNotFound: return KeyBuilder::of(Presence::Absent);
        case reg::kErrorAccessDenied: return KeyBuilder::of(Presence::Denied);
        default:
            return fail(Error(fmt::format("cannot read {} (view {})", place.shown(), place.view_name),
                              std::move(tree.error())));
    }
}

std::optional<Key> read_present_key(std::string_view hive, std::string_view path, std::string_view view,
                                    uint32_t depth) {
    Result<Place> place = Place::parse(hive, path, view);
    if (!place.has_value()) return std::nullopt;
    Result<Key> key = read_key(*place, depth);
    if (!key.has_value() || !key->present()) return std::nullopt;
    return std::move(*key);
}

Result<Key> open_key(const Place& place) {
    Result<reg::KeyTree> tree = reg::read_tree(place.hive, place.path, place.view, 0);
    if (!tree.has_value()) return std::unexpected(std::move(tree.error()));
    return KeyBuilder::build(std::move(*tree));
}

std::optional<std::string> read_text(const Key& key, std::string_view value_name) {
    const RegValue* v = key.value(value_name);
    if (v == nullptr || (v->vtype != reg::kSz && v->vtype != reg::kExpandSz)) return std::nullopt;
    return reg::sz_text(v->data);
}

std::optional<std::string> read_lines(const Key& key, std::string_view value_name) {
    const RegValue* v = key.value(value_name);
    if (v == nullptr || v->vtype != reg::kMultiSz) return std::nullopt;
    std::string text = reg::utf16le_text(v->data.data(), v->data.size());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // The NULs at the end must be gone by now, or they would become empty lines: "a", NUL, "b",
    // NUL, NUL is first cut to "a", NUL, "b" and then becomes two lines.
    std::replace(text.begin(), text.end(), '\0', '\n');
    return text;
}

std::vector<const Key*> subkeys_by_name(const Key& key) {
    std::vector<const Key*> out;
    out.reserve(key.keys().size());
    for (const Key& sub : key.keys())
        if (sub.present()) out.push_back(&sub);
    // Names compare with case, so "Zed" comes before "app". The pointers lead into key's own
    // vector and are good only while key lives unchanged.
    std::sort(out.begin(), out.end(), [](const Key* a, const Key* b) { return a->name() < b->name(); });
    return out;
}

}  // namespace kibrax::registry
