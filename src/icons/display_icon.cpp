/*
 * Turns a registered icon value into a plain file path. display_icon_path trims the text, expands
 * it through expand_env_path, and only then interprets quotes and the icon index, so characters
 * that come from a variable's value are parsed too.
 */
#include "icons/display_icon.h"

#include "platform/machine.h"
#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax::icons {

namespace {

constexpr size_t kExpandRoom = 1024;  // UTF-16 units, the terminating NUL included

// Empty text passes as well, so the bare comma ending "a.dll," is cut.
bool is_icon_index(std::string_view s) {
    for (char c : s)
        if (c != '-' && (c < '0' || c > '9')) return false;
    return true;
}

}  // namespace

std::string expand_env_path(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find('%', i);
        if (open == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, open - i));
        const size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(open));
            break;
        }
        const std::string_view name = text.substr(open + 1, close - open - 1);
        std::optional<std::string> value;
        if (!name.empty()) value = platform::env(name);
        if (value) {
            out.append(*value);
            i = close + 1;
        } else {
            // Not a variable: the first "%" is plain text and the second may
            // open the next reference.
            out += '%';
            // Resuming just after the first "%" lets "100%%PATH%" keep one "%" and still expand
            // PATH.
            i = open + 1;
        }
    }
    // The limit applies to the whole result, so one long value undoes every replacement.
    if (winpath::utf16_units(out) + 1 > kExpandRoom) return std::string(text);
    return out;
}

std::optional<std::string> display_icon_path(std::string_view value) {
    std::string_view trimmed = trim_unicode(value);
    if (trimmed.empty()) return std::nullopt;
    const std::string expanded = expand_env_path(trimmed);
    // s and its later slices point into expanded, which must outlive them.
    std::string_view s = expanded;
    if (s.starts_with('"')) {
        const size_t close = s.find('"', 1);
        if (close == std::string_view::npos) return std::nullopt;
        // Whatever follows the closing quote, such as ",0", is dropped here.
        s = s.substr(1, close - 1);
    } else if (const size_t comma = s.rfind(','); comma != std::string_view::npos) {
        // Only a numeric tail is cut: "C:\a,b.exe" stays whole, while "C:\a,b.exe,-3" loses ",-3".
        if (is_icon_index(trim_unicode(s.substr(comma + 1)))) s = s.substr(0, comma);
    }
    s = trim_unicode(s);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    // Values such as ",0" or a pair of empty quotes have nothing left by now.
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

}  // namespace kibrax::icons
