/*
 * Trims the text, drops at most one leading device or double-backslash prefix, then expects a
 * letter followed by a colon.
 */
#include "util/drive_letter.h"

#include "util/text.h"

namespace kibrax {

std::optional<char> parse_drive_letter(std::string_view path) {
    std::string_view s = trim_unicode(path);
    if (s.size() >= 4 && (s.starts_with("\\\\?\\") || s.starts_with("\\\\.\\")))
        s.remove_prefix(4);
    else if (s.size() >= 2 && s.starts_with("\\\\"))
        s.remove_prefix(2);
    // "\\server\x" has become "server\x" by now, and its second character is no colon.
    if (s.size() < 2 || s[1] != ':') return std::nullopt;
    const char c = s[0];
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return c;
    return std::nullopt;
}

}  // namespace kibrax
