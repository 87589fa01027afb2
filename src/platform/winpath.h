// Windows path texts: parsing, joining and comparing, without touching a disk.
// Every function works on the text as written; std::filesystem is never used
// on a Windows path.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kibrax::winpath {

enum class Prefix {
    None,      // "C:\x", "x\y", "\x"
    Verbatim,  // "\\?\C:\x"
    VerbatimUnc,  // "\\?\UNC\server\share\x"
    Device,    // "\\.\C:", "\\.\PhysicalDrive0"
    Unc,       // "\\server\share\x"
};

struct Parsed {
    Prefix prefix = Prefix::None;
    std::optional<char> drive;  // upper-case letter when the path has one
    std::string root;           // "C:\", "\\server\share\", "\\?\C:\", "" for relative
    std::string rest;           // what follows the root, without a leading separator
};

Parsed parse(std::string_view path);

// The upper-case drive letter of "X:" or "X:\..." (also behind "\\?\"), else nothing.
std::optional<char> drive_letter(std::string_view path);
bool is_absolute(std::string_view path);
bool is_separator(char c);  // '\\' or '/'

// base + "\" + child, with exactly one separator between them; an absolute
// child is returned as it is.
std::string join(std::string_view base, std::string_view child);
// The folder that holds path ("C:\a\b" -> "C:\a", "C:\a" -> "C:\"), "" when none.
std::string parent(std::string_view path);
// The last component ("C:\a\b.txt" -> "b.txt"), "" for a root.
std::string file_name(std::string_view path);
// "C:\a\\" -> "C:\a"; a root keeps its separator ("C:\").
std::string trim_trailing_separators(std::string_view path);
// The components after the root, empty ones dropped.
std::vector<std::string> components(std::string_view path);
// The path with "." steps dropped and each ".." taking away the step before
// it, never climbing above the root ("C:\a\..\..\b" -> "C:\b").
std::string resolve_dots(std::string_view path);
// "\\?\C:\x" -> "C:\x", "\\?\UNC\s\x" -> "\\s\x"; other paths unchanged.
std::string strip_verbatim(std::string_view path);

// Why a relative path that came from outside (a peer, a stored file, an
// archive member) may not be joined below a folder.
enum class RelativeFault {
    Empty,   // no text at all
    Rooted,  // begins with "\" or "/", or with a drive letter, a colon and a separator
    Step,    // a step "." or "..", a colon anywhere, or a NUL, CR or LF anywhere,
             // or (when they are refused) an empty step
};
// What an empty step (a doubled or trailing separator) means: the LAN
// protocol refuses it, stored files (bundles, images, archive folders
// ending in "/") pass over it.
enum class EmptySteps { Refuse, PassOver };
// The one rule for such a path: split at "\" and "/", no step that climbs,
// names the folder itself, or (through a colon) a drive or a file's data
// stream. Answers the steps joined by "\" ("a//b/" -> "a\b" when empty steps
// are passed over; never empty), or the first fault found in the order above.
std::expected<std::string, RelativeFault> safe_relative_path(std::string_view rel, EmptySteps empty);

// ASCII case folding: other letters stay as they are.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view s, std::string_view prefix);
// True when path is folder itself or lies below it (ASCII case folded,
// separators compared as one, "C:\App" does not contain "C:\Apps\x").
bool is_within(std::string_view path, std::string_view folder);

// The longest path Windows takes, and the longest name in it, in UTF-16 units.
inline constexpr size_t kMaxPathUnits = 32767;
inline constexpr size_t kMaxNameUnits = 255;
// UTF-16 units of a UTF-8 text: one per character, two past U+FFFF.
size_t utf16_units(std::string_view text);
// True when Windows can hold the path: within kMaxPathUnits in all and
// kMaxNameUnits in each name.
bool within_windows_limits(std::string_view path);

}  // namespace kibrax::winpath
