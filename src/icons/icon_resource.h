// Finding a program's icon in its own file: the resource table of a PE
// image (.exe, .dll) or an .ico file, read only as far as needed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kibrax::icons {

// Reads len bytes at offset; nothing when the range is not all there.
using ReadAt = std::function<std::optional<std::string>(uint64_t offset, size_t len)>;

// The size the shell shows a program's icon at, and the image looked for.
inline constexpr int kIconSize = 32;

// The data of the image nearest kIconSize px (a DIB without file header, or
// a PNG file) of the first icon group of a PE file, or of an .ico file.
// Nothing for a file that is neither, has no icon, or is damaged; outside
// input never reads beyond what the file holds.
std::optional<std::string> find_icon_image(const ReadAt& read);

// The same over bytes in memory.
std::optional<std::string> find_icon_image(std::string_view file);

}  // namespace kibrax::icons
