// The file part of a registered DisplayIcon value, and the %NAME% expansion
// Windows applies to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kibrax::icons {

// Trimmed and expanded; a quoted path is taken up to its closing quote (none
// without one); else a trailing ",N" icon index is cut. Nothing for a blank
// value. Whether the file exists is not tested.
std::optional<std::string> display_icon_path(std::string_view value);

// %NAME% references replaced by the machine's environment variables (names
// without ASCII case); unknown ones stay as written. A result longer than
// 1023 UTF-16 units gives the input unchanged, as Windows does with its
// 1024-unit buffer.
std::string expand_env_path(std::string_view text);

}  // namespace kibrax::icons
