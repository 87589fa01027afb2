// Windows path texts, handled as text: no disk, no std::filesystem.
#include "platform/winpath.h"

namespace kibrax::winpath {

namespace {

// Takes Windows path texts apart, joins them and compares them as plain strings. Nearly everything
// rests on split, which recognises the root and tells how many bytes of the text it covers;
// trimming, parent, file_name and components then work only beyond that length, so a root is never
// cut into. is_within compares normalised copies of both paths, and safe_relative_path checks
// outside text step by step before rebuilding it. No function keeps state, so calls may come in
// any order.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The length test comes first, so any i may be passed, even one past the end.
bool has_drive_at(std::string_view s, size_t i) {
    return s.size() >= i + 2 && is_letter(s[i]) && s[i + 1] == ':';
}

// End of the component starting at i (the next separator or the end).
size_t component_end(std::string_view s, size_t i) {
    while (i < s.size() && !is_separator(s[i])) ++i;
    return i;
}

// Skips a run of separators.
size_t skip_separators(std::string_view s, size_t i) {
    while (i < s.size() && is_separator(s[i])) ++i;
    return i;
}

// The root in parsed is rewritten with backslashes and may gain a final one, so its size can
// differ from root_len: "//srv/share" has a root_len of 11 but the 12-byte root "\\srv\share\".
// Cut the original text only by root_len.
struct Split {
    Parsed parsed;
    size_t root_len = 0;  // bytes of the root in the original text
};

// "\\server\share\" starting at i (after the two leading separators).
void take_server_share(std::string_view s, size_t i, Split& out, std::string_view root_prefix) {
    // For "\\srv\share\x" and i = 2, the server ends at 5, the share runs from 6 to 11 and
    // root_len is 12. For "\\srv" the share is empty, and the root becomes "\\srv\" with a
    // root_len of 5.
    size_t server_end = component_end(s, i);
    size_t share_start = server_end < s.size() ? server_end + 1 : server_end;
    size_t share_end = component_end(s, share_start);
    std::string root(root_prefix);
    root += s.substr(i, server_end - i);
    root += '\\';
    if (share_end > share_start) {
        root += s.substr(share_start, share_end - share_start);
        root += '\\';
    }
    out.parsed.root = std::move(root);
    out.root_len = share_end < s.size() ? share_end + 1 : share_end;
}

Split split(std::string_view s) {
    Split out;
    Parsed& p = out.parsed;
    // This has to be tested before the plain UNC form, which also begins with two separators and
    // would take "?" for a server name.
    if (s.size() >= 4 && is_separator(s[0]) && is_separator(s[1]) && (s[2] == '?' || s[2] == '.') &&
        is_separator(s[3])) {
        bool device = s[2] == '.';
        std::string_view after = s.substr(4);
        // A separator or the end must follow "UNC", so a name that merely starts with those
        // letters stays an ordinary verbatim path.
        if (!device && after.size() >= 3 && iequals_ascii(after.substr(0, 3), "UNC") &&
            (after.size() == 3 || is_separator(after[3]))) {
            p.prefix = Prefix::VerbatimUnc;
            // "\\?\UNC" without a final separator is only 7 bytes long, hence the minimum.
            take_server_share(s, std::min(s.size(), size_t(8)), out, "\\\\?\\UNC\\");
            return out;
        }
        p.prefix = device ? Prefix::Device : Prefix::Verbatim;
        std::string head = device ? "\\\\.\\" : "\\\\?\\";
        if (has_drive_at(s, 4)) p.drive = upper(s[4]);
        // In "\\?\C:\x" the component ends at 6, giving the root "\\?\C:\" and a root_len of 7.
        size_t end = component_end(s, 4);
        p.root = head + std::string(s.substr(4, end - 4));
        // A verbatim root gets its separator even when the text lacks one; a bare device such as
        // "\\.\C:" stays without.
        if (end < s.size() || !device) p.root += '\\';
        out.root_len = end < s.size() ? end + 1 : end;
        return out;
    }
    if (s.size() >= 2 && is_separator(s[0]) && is_separator(s[1])) {
        p.prefix = Prefix::Unc;
        take_server_share(s, 2, out, "\\\\");
        return out;
    }
    if (has_drive_at(s, 0)) {
        p.drive = upper(s[0]);
        // "C:\x" has a 3-byte root and "C:x" a 2-byte one, and is_absolute relies on that
        // difference. The root keeps the letter's case as written, while drive is upper-cased.
        if (s.size() >= 3 && is_separator(s[2])) {
            p.root = std::string(1, s[0]) + ":\\";
            out.root_len = 3;
        } else {
            p.root = std::string(1, s[0]) + ":";
            out.root_len = 2;
        }
        return out;
    }
    if (!s.empty() && is_separator(s[0])) {
        p.root = "\\";
        out.root_len = 1;
    }
    return out;
}

}  // namespace

bool is_separator(char c) { return c == '\\' || c == '/'; }

Parsed parse(std::string_view path) {
    Split s = split(path);
    // Further separators after the root belong to neither part: "C:\\x" has the root "C:\" and the
    // rest "x".
    size_t rest = skip_separators(path, s.root_len);
    s.parsed.rest = std::string(path.substr(rest));
    return s.parsed;
}

std::optional<char> drive_letter(std::string_view path) {
    Parsed p = split(path).parsed;
    // split also records a drive for "\\.\C:", but a device path answers nothing here.
    if (p.prefix == Prefix::None || p.prefix == Prefix::Verbatim) return p.drive;
    return std::nullopt;
}

bool is_absolute(std::string_view path) {
    Split s = split(path);
    switch (s.parsed.prefix) {
        case Prefix::None:
            // A root of three bytes is "X:\". "C:x" depends on the drive's current folder and "\x"
            // on the current drive, so neither is absolute.
            return s.parsed.drive.has_value() && s.parsed.root.size() == 3;
        default:
            return true;
    }
}

std::string join(std::string_view base, std::string_view child) {
    if (child.empty()) return std::string(base);
    if (base.empty() || is_absolute(child)) return std::string(child);
    if (base.front() == '/' && child.front() != '/') {
        // A host path outside every drive: joined the host's way.
        std::string out(base);
        if (out.back() != '/') out += '/';
        for (char c : child) out += c == '\\' ? '/' : c;
        return out;
    }
    Split c = split(child);
    // "D:x" names its own drive: it replaces the base like an absolute path.
    if (c.parsed.drive.has_value()) return std::string(child);
    if (c.root_len > 0) {
        // A rooted child ("\x") keeps only the base's drive or share.
        Split b = split(base);
        // "\\srv\share\a" with "\x" keeps "\\srv\share\", loses the final separator and becomes
        // "\\srv\share\x".
        std::string root = std::string(base.substr(0, b.root_len));
        while (!root.empty() && is_separator(root.back())) root.pop_back();
        return root + std::string(child);
    }
    std::string out(base);
    Split b = split(base);
    // "C:" with "x" must give "C:x"; a separator would turn a path relative to the drive's current
    // folder into one from its root.
    bool bare_drive = b.parsed.prefix == Prefix::None && b.parsed.drive && b.root_len == 2 && base.size() == 2;
    if (!is_separator(out.back()) && !bare_drive) out += '\\';
    out += child;
    return out;
}

std::string trim_trailing_separators(std::string_view path) {
    Split s = split(path);
    // Stopping at root_len is what keeps "C:\" from becoming "C:", which means something else.
    size_t end = path.size();
    while (end > s.root_len && is_separator(path[end - 1])) --end;
    return std::string(path.substr(0, end));
}

std::string parent(std::string_view path) {
    std::string trimmed = trim_trailing_separators(path);
    Split s = split(trimmed);
    // Nothing beyond the root means there is no folder above.
    if (trimmed.size() <= s.root_len) return "";
    size_t end = trimmed.size();
    while (end > s.root_len && !is_separator(trimmed[end - 1])) --end;
    // "a" has no parent folder of its own.
    if (end == 0) return "";
    // The first loop stops just after a separator and this one removes the whole run, but not the
    // root's: "C:\a\\b" gives "C:\a", while "C:\a" stops at 3 and gives "C:\".
    size_t cut = end;
    while (cut > s.root_len && is_separator(trimmed[cut - 1])) --cut;
    return trimmed.substr(0, cut);
}

std::string file_name(std::string_view path) {
    std::string trimmed = trim_trailing_separators(path);
    Split s = split(trimmed);
    if (trimmed.size() <= s.root_len) return "";
    size_t start = trimmed.size();
    while (start > s.root_len && !is_separator(trimmed[start - 1])) --start;
    std::string name = trimmed.substr(start);
    // These steps point at a folder without naming it, so they do not count as a name.
    if (name == "." || name == "..") return "";
    return name;
}

std::vector<std::string> components(std::string_view path) {
    Split s = split(path);
    std::vector<std::string> out;
    size_t i = s.root_len;
    while (i < path.size()) {
        i = skip_separators(path, i);
        size_t end = component_end(path, i);
        if (end > i) {
            std::string_view c = path.substr(i, end - i);
            // ".." is kept because resolve_dots needs it to take away the step before.
            if (c != ".") out.emplace_back(c);
        }
        i = end;
    }
    return out;
}

std::string resolve_dots(std::string_view path) {
    // Taken from parse, so its separators are already backslashes: "C:/a/../b" comes out as
    // "C:\b".
    const std::string root = parse(path).root;
    std::vector<std::string> kept;
    for (auto& c : components(path)) {
        // With nothing left to take away, ".." is dropped, in a relative path too: "..\a" becomes
        // "a".
        if (c != "..")
            kept.push_back(std::move(c));
        else if (!kept.empty())
            kept.pop_back();
    }
    std::string out = root;
    for (const auto& c : kept) out = out.empty() ? c : join(out, c);
    return out;
}

std::string strip_verbatim(std::string_view path) {
    Split s = split(path);
    // Only a drive path can lose the prefix; without a drive letter behind it, the rest would read
    // as a relative path.
    if (s.parsed.prefix == Prefix::Verbatim && s.parsed.drive && has_drive_at(path, 4))
        return std::string(path.substr(4));
    if (s.parsed.prefix == Prefix::VerbatimUnc) return "\\\\" + std::string(path.substr(std::min(path.size(), size_t(8))));
    return std::string(path);
}

std::expected<std::string, RelativeFault> safe_relative_path(std::string_view rel, EmptySteps empty) {
    if (rel.empty()) return std::unexpected(RelativeFault::Empty);
    // "C:x" is not caught here, since no separator follows the colon; the search for a colon below
    // reports it as a Step.
    if (is_separator(rel[0]) || (has_drive_at(rel, 0) && rel.size() > 2 && is_separator(rel[2])))
        return std::unexpected(RelativeFault::Rooted);
    // A NUL would cut the path short where the system takes it; a colon names
    // a drive ("C:x") or a data stream ("a:b") on Windows.
    if (rel.find_first_of(std::string_view(":\0\r\n", 4)) != std::string_view::npos)
        return std::unexpected(RelativeFault::Step);
    if (empty == EmptySteps::Refuse) {
        // Not rooted, so a separator here is doubled or trailing.
        for (size_t i = 1; i < rel.size(); ++i)
            if (is_separator(rel[i]) && (i + 1 == rel.size() || is_separator(rel[i + 1])))
                return std::unexpected(RelativeFault::Step);
    }
    std::string out;
    out.reserve(rel.size());
    // "a//b/" takes "a" at 0, skips to "b" at 3, then skips to the end and gives "a\b". The first
    // byte is no separator, so at least one step is found and the result is never empty.
    for (size_t i = skip_separators(rel, 0); i < rel.size(); i = skip_separators(rel, i)) {
        const size_t end = component_end(rel, i);
        const std::string_view step = rel.substr(i, end - i);
        if (step == "." || step == "..") return std::unexpected(RelativeFault::Step);
        if (!out.empty()) out += '\\';
        out += step;
        i = end;
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // Bytes of multi-byte UTF-8 characters lie outside A to Z, so they pass through unchanged.
    for (char& c : out) c = lower(c);
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upper(c);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool istarts_with_ascii(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

namespace {
// Lower-cased, "\" for every run of separators, no trailing separator except a root's.
std::string normal_form(std::string_view path) {
    // The prefix goes first, so that trimming measures the root of the path that remains.
    std::string p = trim_trailing_separators(strip_verbatim(path));
    std::string out;
    out.reserve(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
        if (is_separator(p[i])) {
            // Keep the two leading separators of a UNC path.
            if (!out.empty() && out.back() == '\\' && i > 1) continue;
            out += '\\';
        } else {
            out += lower(p[i]);
        }
    }
    return out;
}
}  // namespace

bool is_within(std::string_view path, std::string_view folder) {
    std::string p = normal_form(path);
    std::string f = normal_form(folder);
    // An empty folder text contains nothing, and the back() below needs at least one character.
    if (f.empty()) return false;
    if (p == f) return true;
    if (p.size() <= f.size() || p.compare(0, f.size(), f) != 0) return false;
    // Only a root still ends in a separator, and then any longer match lies below it. Otherwise
    // the next byte must be one: for "c:\app" and "c:\apps\x" it is "s", so the answer is no.
    return f.back() == '\\' || p[f.size()] == '\\';
}

size_t utf16_units(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text) {
        // Continuation bytes add nothing, each lead byte adds one and a four-byte lead adds a
        // second for the surrogate pair. "a", U+20AC and U+1F600 take 8 bytes and count as 1 + 1 +
        // 2 = 4 units.
        if ((c & 0xC0) != 0x80) ++n;
        if (c >= 0xF0) ++n;
    }
    return n;
}

bool within_windows_limits(std::string_view path) {
    if (utf16_units(path) > kMaxPathUnits) return false;
    size_t start = 0;
    // After a final separator start equals the size, which substr accepts and which gives an empty
    // name; the next step goes past the size and ends the loop.
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (utf16_units(path.substr(start, end - start)) > kMaxNameUnits) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace kibrax::winpath
