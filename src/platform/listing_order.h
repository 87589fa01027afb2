// Internal to the platform layer: the order a drive lists folder entries in.
// NTFS keeps a folder's names sorted without letter case, so a drive that
// says it is NTFS (or ReFS) lists that way; other file systems list as the
// host does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kibrax::fs::detail {

// Whether entries of the host folder are listed sorted by name.
bool lists_sorted(const std::string& host_folder);
// NTFS order: names compared code point by code point after upper-casing.
bool ntfs_less(std::string_view a, std::string_view b);

}  // namespace kibrax::fs::detail
