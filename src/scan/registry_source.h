// The scan's only contact with the registry: subkey names and raw values of
// one location, by hive text, key path and view text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kibrax::scan::detail {

struct RawValue {
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// Empty when the key cannot be opened.
std::vector<std::string> list_subkeys(std::string_view hive, std::string_view key_path,
                                      std::string_view view);
// Absent when the key does not open or the value is missing or unreadable.
std::optional<RawValue> read_value(std::string_view hive, std::string_view key_path,
                                   std::string_view value_name, std::string_view view);

// Every value of one key, read through one opening of the key (as a handle
// opened once and queried value by value): the scan reads ten values of
// each entry.
class KeyValues {
public:
    // Absent when the key does not open.
    static std::optional<KeyValues> read(std::string_view hive, std::string_view key_path,
                                         std::string_view view);
    // The value of that name (without letter case, as the registry finds
    // names); null when the key has none.
    const RawValue* find(std::string_view value_name) const;

private:
    struct Named {
        std::string folded;  // the name as the registry compares it
        RawValue value;
    };
    std::vector<Named> values_;
};

}  // namespace kibrax::scan::detail
