// The font and wallpaper files a profile carries, copied with the verified
// copy engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kibrax::profile {

// Copies src over dst (its folder must exist), replacing a file there. True
// when dst now holds the copy.
bool copy_replacing(std::string_view src, std::string_view dst);

// Copies src into folder under name, or, when a different file already has
// that name, under the first free "stem (N).ext" (N from 2): a file there is
// never replaced. A name already holding the same bytes is used as it is.
// Answers the path that now holds src's bytes, or nothing when no copy could
// be made.
std::optional<std::string> copy_to_free_name(std::string_view src, std::string_view folder, std::string_view name);

}  // namespace kibrax::profile
