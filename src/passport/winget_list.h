// Reading the package table that "winget list" prints for a console, and
// matching installed programs to its package ids. Pure text work: nothing is
// run, read or able to fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kibrax::passport {

// One package row: name as printed (trimmed, or the row's words joined by
// single spaces), never empty; id always passes is_valid_winget_id.
struct WingetEntry {
    std::string name;
    std::string id;
    bool operator==(const WingetEntry&) const = default;
};

// Without terminal control sequences (ESC "[" ... final byte 0x40-0x7E).
std::string strip_ansi(std::string_view text);
// One line per line feed (the piece after the last one included), each
// without control sequences, keeping only what was drawn last over carriage
// returns, trailing white space removed.
std::vector<std::string> split_console_lines(std::string_view text);
// The rows of the table in order, ids unique without ASCII case (first wins);
// empty when no header and dash line are found.
std::vector<WingetEntry> parse_winget_list(std::string_view text);
// A dotted id with a letter, or a 12-character Store id "9..."; never white
// space, slashes, an ellipsis or a leading "-".
bool is_valid_winget_id(std::string_view id);
// Without the characters at either end that are neither letters, numbers nor
// one of "#+-.".
std::string trim_name_token(std::string_view token);
// The matching key of a program name: lower-case ASCII words without
// architecture and language words and without a trailing version; may be empty.
std::string normalize_program_name(std::string_view name);
// The id of the first entry matched by name, id, key, whole-word key prefix
// or suffix, or id read as a name, in that order of passes.
std::optional<std::string> find_winget_id(std::string_view program_name,
                                          const std::vector<WingetEntry>& entries);

}  // namespace kibrax::passport
