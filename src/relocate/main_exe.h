// Which file in an install folder is most likely the program itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kibrax::relocate {

// The best-scoring .exe (ASCII case ignored) of the folder, down to depth 2
// (links never followed): 3 when its lower-cased stem equals the lower-cased
// name, 2 when one contains the other, 0 for a "launcher" or "start" stem,
// else 1; equal scores go to the larger file, a full tie to the first found.
// Nothing when the folder is absent or not an existing folder, or holds no
// executable there. Never fails.
std::optional<std::string> find_main_exe(const std::optional<std::string>& folder, std::string_view name);

// The same, but a display-icon hint whose file part (display_icon_path) names
// an existing entry is the answer as it is.
std::optional<std::string> find_main_exe(const std::optional<std::string>& display_icon,
                                         const std::optional<std::string>& folder, std::string_view name);

}  // namespace kibrax::relocate
