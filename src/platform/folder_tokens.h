// Folder tokens: "[ProgramFilesFolder]\App" and the like, as stored in plans
// and definition files, turned back into this machine's paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kibrax::platform {

// The value of one token (without brackets, ASCII case ignored), read from the
// machine's environment on every call; nothing for an unknown token.
std::optional<std::string> resolve_folder_token(std::string_view token);
// Every known bracketed token replaced; unknown ones kept as written.
std::string expand_folder_tokens(std::string_view path);

}  // namespace kibrax::platform
