// Registry access by hive, key path and view texts, over places, key reads
// and changes.
#include "registry/registry.h"

#include <algorithm>

namespace kibrax::registry {

namespace reg = platform::reg;

namespace {

// Serves one-off registry operations named by three texts: each parses them into a Place, then
// reads the store or commits a single change. Most go through place_of, which drops the parse
// error because their callers get just a plain answer; reg_write_value parses for itself so that
// it can return the error. Nothing is kept between calls, so a later call goes to the store again.
std::optional<Place> place_of(std::string_view hive, std::string_view path, std::string_view view) {
    Result<Place> p = Place::parse(hive, path, view);
    if (!p.has_value()) return std::nullopt;
    return std::move(*p);
}

}  // namespace

std::optional<RegValue> reg_read_value(std::string_view hive, std::string_view path,
                                       std::string_view name, std::string_view view) {
    const std::optional<Place> p = place_of(hive, path, view);
    if (!p.has_value()) return std::nullopt;
    // One value, not the key's every value as read_key would copy them.
    auto v = reg::get_value(p->hive, p->path, p->view, name);
    if (!v.has_value() || v->type > reg::kLastType) return std::nullopt;
    return RegValue{v->type, std::move(v->data)};
}

std::optional<std::string> reg_read_sz(std::string_view hive, std::string_view path,
                                       std::string_view name, std::string_view view) {
    auto v = reg_read_value(hive, path, name, view);
    // An unsupported hive, a missing value and a non-text type all end here as the same empty
    // answer.
    if (!v.has_value() || (v->vtype != reg::kSz && v->vtype != reg::kExpandSz)) return std::nullopt;
    return reg::sz_text(v->data);
}

Status reg_write_value(std::string_view hive, std::string_view path, std::string_view name,
                       uint32_t vtype, std::span<const uint8_t> data, std::string_view view) {
    const Place p = KX_TRY(Place::parse(hive, path, view));
    Changes changes;
    changes.set_value(p, name, vtype, data);
    // One change was queued, so the first status is the one for this write; it is moved out
    // because the list is a temporary.
    return std::move(changes.commit().front());
}

bool reg_delete_value(std::string_view hive, std::string_view path, std::string_view name,
                      std::string_view view) {
    const std::optional<Place> p = place_of(hive, path, view);
    if (!p.has_value()) return false;
    Changes changes;
    changes.delete_value(*p, name);
    return changes.commit().front().has_value();
}

bool reg_delete_key(std::string_view hive, std::string_view path, std::string_view view) {
    const std::optional<Place> p = place_of(hive, path, view);
    if (!p.has_value()) return false;
    Changes changes;
    changes.delete_key(*p);
    return changes.commit().front().has_value();
}

std::vector<std::string> reg_list_subkeys(std::string_view hive, std::string_view path,
                                          std::string_view view) {
    const std::optional<Place> p = place_of(hive, path, view);
    if (!p.has_value()) return {};
    auto names = reg::subkeys(p->hive, p->path, p->view);
    if (!names.has_value()) return {};
    // Sorted by bytes, with case: "Beta" comes before "alpha".
    std::sort(names->begin(), names->end());
    return std::move(*names);
}

bool reg_key_exists(std::string_view hive, std::string_view path, std::string_view view) {
    const std::optional<Place> p = place_of(hive, path, view);
    return p.has_value() && reg::key_exists(p->hive, p->path, p->view);
}

bool reg_key_absent(std::string_view hive, std::string_view path, std::string_view view) {
    const std::optional<Place> p = place_of(hive, path, view);
    // An unsupported hive counts as absent here, while the other functions treat it as a failure.
    if (!p.has_value()) return true;
    Result<Key> key = read_key(*p, 0);
    // Not the negation of reg_key_exists: a denied key is read successfully with presence Denied,
    // so both functions answer false for it. A store error also gives false, so true means the
    // store itself reported the key missing.
    return key.has_value() && key->presence() == Presence::Absent;
}

platform::reg::StoreCounts store_counts() { return reg::current_store().counts(); }

}  // namespace kibrax::registry
