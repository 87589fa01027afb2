// Windows variables read as text, for names and labels a file records.
#pragma once

#include <string>
#include <string_view>

namespace kibrax {

// A Windows variable's value, or fallback when it is unset or not valid
// Unicode (an empty value is kept).
std::string env_text_or(std::string_view name, std::string_view fallback);

}  // namespace kibrax
