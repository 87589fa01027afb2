// The font and wallpaper files a profile carries, copied with the verified
// copy engine.
#pragma once

#include <string_view>

namespace kibrax::profile {

// Copies src over dst (its folder must exist), replacing a file there. True
// when dst now holds the copy.
bool copy_replacing(std::string_view src, std::string_view dst);

// Copies src to dst without ever replacing a different file: true when dst
// is new and holds the copy, or already held the same bytes.
bool copy_keeping(std::string_view src, std::string_view dst);

}  // namespace kibrax::profile
