#include "scan/registry_source.h"

#include "registry/registry.h"

namespace kibrax::scan::detail {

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

}  // namespace kibrax::scan::detail
