// Windows variables read as text: names, labels and folders a file records
// or a path is built on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kibrax::platform {

// A Windows variable's value; nothing when it is unset or not valid Unicode
// (an empty value is kept).
std::optional<std::string> env_text(std::string_view name);
// The same, and nothing also when the value is blank (empty or only white
// space).
std::optional<std::string> env_text_not_blank(std::string_view name);

}  // namespace kibrax::platform
