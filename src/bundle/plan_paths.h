// Destinations of a plan: tokenised on the old PC so that they fit a PC
// whose user name or Windows folders differ, expanded on the new one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kibrax::bundle {

struct TokenizedPath {
    std::string path;                    // the tokenised path, or the input unchanged
    std::optional<std::string> warning;  // only for a path outside every known root
    bool operator==(const TokenizedPath&) const = default;
};

// "C:\Users\{user}\AppData\Local\X" -> "[LocalAppDataFolder]\X" and the other
// roots of the current user and of Windows (drive C: only).
TokenizedPath path_to_folder_token(std::string_view path, std::string_view user);
// The local path of a tokenised destination on this PC.
std::string expand_plan_path(std::string_view dest);

}  // namespace kibrax::bundle
