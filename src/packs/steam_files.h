// Steam's own files read as text: libraryfolders.vdf (the library folders)
// and appmanifest_*.acf (a game's name and size), both in Steam's key-value
// form. Nothing here touches a disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kibrax::packs {

// Where a Steam folder keeps its list of library folders.
inline constexpr std::string_view kLibraryFoldersRel = "steamapps\\libraryfolders.vdf";
// root\steamapps\libraryfolders.vdf
std::string steam_vdf_path(std::string_view root);

// Every key followed by a quoted value, in file order, nesting ignored: a
// quoted text, "{" and "}" are the tokens, "//" starts a comment, anything
// else is passed over. Inside a quoted text only \" is an escape; an
// unclosed text ends at the end.
std::vector<std::pair<std::string, std::string>> parse_vdf_pairs(std::string_view text);
// The library folders a libraryfolders.vdf names ("path" values, and the old
// form's numbered keys whose value is a drive path), in backslash form,
// each once (ASCII case folded).
std::vector<std::string> steam_library_paths(std::string_view vdf_text);
// True when the file names folder among its libraries (ASCII case folded);
// an empty folder is never named.
bool vdf_has_library(std::string_view vdf_text, std::string_view folder);
// A path of the files in backslash form: "/" as "\", a doubled "\" (the
// files' escape) as one, trailing separators dropped.
std::string to_backslash_path(std::string_view text);
// The game's "name" and "SizeOnDisk" from an appmanifest_*.acf (the last of
// each that reads); a size that is not a whole decimal number within 64 bits
// is passed over, and none counts 0.
std::pair<std::optional<std::string>, uint64_t> read_acf_game_name(std::string_view text);

}  // namespace kibrax::packs
