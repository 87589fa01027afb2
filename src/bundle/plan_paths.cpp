// Folder tokens of plan destinations.
#include "bundle/plan_paths.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/env_text.h"
#include "platform/folder_tokens.h"
#include "platform/winpath.h"

namespace kibrax::bundle {

namespace {

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    // The search resumes after the inserted text, so a replacement that contains the token is not
    // expanded again. The token must not be empty, or the loop would not end.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

}  // namespace

TokenizedPath path_to_folder_token(std::string_view path, std::string_view user) {
    // Matching ignores ASCII case. Lowering keeps every byte in place, so an offset found in the
    // lowered copy also fits path, whose tail keeps its own case.
    const std::string lower = winpath::ascii_lower(path);
    const std::string who = winpath::ascii_lower(user);
    // The first match wins, so the folders inside the profile must stand before the profile
    // itself; otherwise "C:\Users\Ann\AppData\Local\X" would become
    // "[PersonalFolder]\AppData\Local\X".
    const std::array<std::pair<std::string, std::string_view>, 6> rules{{
        {fmt::format("c:\\users\\{}\\appdata\\local", who), "[LocalAppDataFolder]"},
        {fmt::format("c:\\users\\{}\\appdata\\roaming", who), "[AppDataFolder]"},
        {fmt::format("c:\\users\\{}\\documents", who), "[PersonalFolder]\\Documents"},
        {fmt::format("c:\\users\\{}", who), "[PersonalFolder]"},
        {"c:\\program files (x86)", "[ProgramFilesX86Folder]"},
        {"c:\\program files", "[ProgramFilesFolder]"},
    }};
    for (const auto& [pattern, token] : rules) {
        if (lower == pattern) return {std::string(token), std::nullopt};
        // The backslash test lets a rule match whole folder names only: for user "ann",
        // "C:\Users\Anna\x" is not taken for Ann's profile, while "C:\Users\Ann\Documents\a.txt"
        // becomes "[PersonalFolder]\Documents\a.txt".
        if (lower.size() > pattern.size() && lower.starts_with(pattern) && lower[pattern.size()] == '\\')
            return {fmt::format("{}\\{}", token, path.substr(pattern.size() + 1)), std::nullopt};
    }
    if (lower.starts_with("c:\\programdata")) return {fmt::format("[CommonAppDataFolder]{}", path.substr(14)), std::nullopt};
    if (lower.starts_with("c:\\windows")) return {fmt::format("[WindowsFolder]{}", path.substr(10)), std::nullopt};
    return {std::string(path),
            fmt::format("'{}' is outside the standard Windows roots; the bundle keeps the absolute path and will need "
                        "that location on the target PC",
                        path)};
}

std::string expand_plan_path(std::string_view dest) {
    // The two AppData tokens are filled from the environment first; expand_folder_tokens then gets
    // the text with the other tokens still in it.
    std::string out =
        replace_all(std::string(dest), "[LocalAppDataFolder]", platform::env_text("LOCALAPPDATA").value_or(""));
    out = replace_all(std::move(out), "[AppDataFolder]", platform::env_text("APPDATA").value_or(""));
    return platform::expand_folder_tokens(out);
}

}  // namespace kibrax::bundle
