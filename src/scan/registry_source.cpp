/*
 * Adapts the registry modules to the scan's plain types, turning each failure into an empty list
 * or an absent value. Single values go through the registry functions; KeyValues instead lists a
 * whole key once and then answers lookups from memory, without touching the registry again.
 */
#include "scan/registry_source.h"

#include "platform/registry_store.h"
#include "registry/registry.h"

namespace kibrax::scan::detail {

namespace {
// Type numbers past REG_QWORD are not read, as by the registry functions.
constexpr uint32_t kMaxType = platform::reg::kQword;
}  // namespace

std::vector<std::string> list_subkeys(std::string_view hive, std::string_view key_path,
                                      std::string_view view) {
    return registry::reg_list_subkeys(hive, key_path, view);
}

std::optional<RawValue> read_value(std::string_view hive, std::string_view key_path,
                                   std::string_view value_name, std::string_view view) {
    auto v = registry::reg_read_value(hive, key_path, value_name, view);
    if (!v) return std::nullopt;
    return RawValue{v->vtype, std::move(v->data)};
}

std::optional<KeyValues> KeyValues::read(std::string_view hive, std::string_view key_path,
                                         std::string_view view) {
    const auto h = registry::parse_hive(hive);
    // An unknown hive text ends like a key that does not open: absent, with no error passed on.
    if (!h.has_value()) return std::nullopt;
    auto listed = platform::reg::values(*h, key_path, registry::view_of(view));
    if (!listed.has_value()) return std::nullopt;
    KeyValues out;
    out.values_.reserve(listed->size());
    for (platform::reg::RawValue& v : *listed) {
        if (v.type > kMaxType) continue;
        // Names are folded once here, and find folds its argument by the same function; the two
        // must stay alike or lookups miss.
        out.values_.push_back({platform::reg::detail::fold_name(v.name), {v.type, std::move(v.data)}});
    }
    return out;
}

// The pointer leads into values_, so it must not outlive this object.
const RawValue* KeyValues::find(std::string_view value_name) const {
    const std::string folded = platform::reg::detail::fold_name(value_name);
    for (const Named& n : values_)
        if (n.folded == folded) return &n.value;
    return nullptr;
}

}  // namespace kibrax::scan::detail
