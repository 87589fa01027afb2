// Texts shown to the page must be valid UTF-8 even when a file name is not.
#pragma once

#include <string>
#include <string_view>

namespace kibrax::transfer {

// bytes with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kibrax::transfer
