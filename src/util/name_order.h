// The orders of lists shown to the user, for use with std::stable_sort.
#pragma once

#include <string_view>

namespace kibrax {

// Both names lower-cased with the full Unicode mapping, then compared byte by
// byte, the shorter first when one is a prefix of the other.
bool is_less_name_nocase(std::string_view a, std::string_view b);

// Winget plan rows: rows that are not movable first, then by name.
template <class Row>
bool is_less_winget_row(const Row& a, const Row& b) {
    if (a.movable != b.movable) return !a.movable;
    return is_less_name_nocase(a.name, b.name);
}

// Folder-scan entries: folders first, then by name.
template <class Entry>
bool is_less_scan_entry(const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return is_less_name_nocase(a.name, b.name);
}

// Registry references: hive, then path, then value name, each bytewise.
template <class Ref>
bool is_less_reg_ref(const Ref& a, const Ref& b) {
    if (a.hive != b.hive) return std::string_view(a.hive) < std::string_view(b.hive);
    if (a.path != b.path) return std::string_view(a.path) < std::string_view(b.path);
    return std::string_view(a.name) < std::string_view(b.name);
}

}  // namespace kibrax
