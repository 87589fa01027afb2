// The drive letter a path text names.
#pragma once

#include <optional>
#include <string_view>

namespace kibrax {

// The upper-case letter of "f:", "F:\x", "\\.\F:", "\\?\f:" or "\\F:" after
// trimming; nothing for a bare letter, a network or a relative path.
std::optional<char> parse_drive_letter(std::string_view path);

}  // namespace kibrax
