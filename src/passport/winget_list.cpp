/*
 * Turns the console text of a package table into name and id rows, then finds the row that fits a
 * program's name. The text is first cut into lines as a console would leave them on screen; the
 * dash line then locates the header, whose character positions cut the rows into columns. For that
 * reason the column work runs on decoded characters and not on UTF-8 bytes. Matching goes over the
 * rows in passes from exact to loose, the later ones comparing a normal form of names and ids.
 */
#include "passport/winget_list.h"

#include <algorithm>
#include <unordered_set>

#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax::passport {
namespace {

using winpath::ascii_lower;
using winpath::iequals_ascii;

std::u32string_view trim_chars(std::u32string_view s) {
    while (!s.empty() && is_white_space_char(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_white_space_char(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::u32string_view> tokens(std::u32string_view s) {
    std::vector<std::u32string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_white_space_char(s[i])) ++i;
        size_t start = i;
        while (i < s.size() && !is_white_space_char(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool is_separator_line(std::u32string_view trimmed) {
    if (chars_utf8(trimmed).size() < 10) return false;
    for (char32_t c : trimmed)
        if (c != U'-') return false;
    return true;
}

// Needs at least one digit: "v1.2.3" and "2019" pass, "v" and "1.0b" do not. Only a lower-case v
// is stripped, so the piece must be lowered before.
bool is_version_like(std::string_view piece) {
    while (!piece.empty() && piece.front() == 'v') piece.remove_prefix(1);
    bool digit = false;
    for (char c : piece) {
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c != '.' && c != '-' && c != '_')
            return false;
    }
    return digit;
}

bool is_dropped_word(std::string_view w) {
    static constexpr std::string_view kWords[] = {"x64",    "x86",    "user",  "64bit",  "32bit",
                                                  "en-us",  "pt-br",  "64-bit", "32-bit", "system"};
    for (auto k : kWords)
        if (w == k) return true;
    return false;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // An ESC without "[" after it is kept as text. A sequence that never reaches its final
        // byte takes the rest of the text with it.
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t j = i + 2;
            while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
            i = j < text.size() ? j + 1 : text.size();
            continue;
        }
        out += text[i++];
    }
    return out;
}

std::vector<std::string> split_console_lines(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        std::string piece = strip_ansi(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
        std::u32string chars = utf8_chars(piece);
        std::u32string_view taken;
        size_t end = chars.size();
        // Walks back over the carriage returns to the last piece that is not blank. "-\rName
        // Id\r" ends in an empty piece, so the one before it, "Name  Id", is taken and the "-" is
        // lost. Leading spaces stay because they count towards the column positions.
        while (true) {
            size_t cr = std::u32string_view(chars).substr(0, end).rfind(U'\r');
            size_t from = cr == std::u32string_view::npos ? 0 : cr + 1;
            std::u32string_view part = std::u32string_view(chars).substr(from, end - from);
            if (!trim_chars(part).empty()) {
                taken = part;
                break;
            }
            if (cr == std::u32string_view::npos) break;
            end = cr;
        }
        while (!taken.empty() && is_white_space_char(taken.back())) taken.remove_suffix(1);
        out.push_back(chars_utf8(taken));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::vector<WingetEntry> parse_winget_list(std::string_view text) {
    std::vector<WingetEntry> out;
    const std::vector<std::string> lines = split_console_lines(text);
    std::vector<std::u32string> chars;
    chars.reserve(lines.size());
    for (const auto& l : lines) chars.push_back(utf8_chars(l));

    size_t sep = chars.size();
    for (size_t i = 0; i < chars.size(); ++i)
        if (is_separator_line(trim_chars(chars[i]))) {
            sep = i;
            break;
        }
    if (sep == chars.size()) return out;
    size_t header = sep;
    for (size_t i = sep; i-- > 0;)
        if (!trim_chars(chars[i]).empty()) {
            header = i;
            break;
        }
    if (header == sep) return out;

    const std::u32string& h = chars[header];
    // A column starts at position 0 or at a non-space after two spaces, so a title may hold single
    // spaces. "Name   Id   Version" gives 0, 7 and 12; c1 is then 7 and c2 is 12.
    std::vector<size_t> starts;
    for (size_t k = 0; k < h.size(); ++k)
        if (h[k] != U' ' && (k == 0 || (k >= 2 && h[k - 1] == U' ' && h[k - 2] == U' ')))
            starts.push_back(k);
    if (starts.size() < 2) return out;
    const size_t c1 = starts[1];
    const size_t c2 = starts.size() > 2 ? starts[2] : std::u32string::npos;

    std::unordered_set<std::string> seen;
    for (size_t i = sep + 1; i < chars.size(); ++i) {
        std::u32string_view line = chars[i];
        if (trim_chars(line).empty()) continue;
        const size_t len = line.size();
        // A row this short has no id column; skipping it also keeps line[c1] below within range.
        if (len <= c1) continue;
        std::string name;
        std::string id;
        if (c1 != 0 && line[c1 - 1] != U' ' && line[c1] != U' ') {
            // The row is wider than the header: the boundary falls inside a word.
            auto toks = tokens(line);
            size_t at = 0;
            for (size_t t = 1; t < toks.size(); ++t)
                if (is_valid_winget_id(chars_utf8(toks[t]))) {
                    at = t;
                    break;
                }
            if (at == 0) continue;
            for (size_t t = 0; t < at; ++t) {
                if (t > 0) name += ' ';
                name += chars_utf8(toks[t]);
            }
            id = chars_utf8(toks[at]);
        } else {
            name = chars_utf8(trim_chars(line.substr(0, c1)));
            // With only two columns c2 is npos and the cell runs to the end of the row. Just its
            // first word becomes the id.
            size_t end = std::min(len, c2);
            auto toks = tokens(line.substr(c1, end - c1));
            if (!toks.empty()) id = chars_utf8(toks[0]);
        }
        if (name.empty() || !is_valid_winget_id(id)) continue;
        // Marked as seen only after the checks, so a refused row cannot hide a later good one.
        if (!seen.insert(ascii_lower(id)).second) continue;
        out.push_back({std::move(name), std::move(id)});
    }
    return out;
}

// An ellipsis marks an id that was cut short, and a leading "-" could read as an option on a
// command line. With a dot, one ASCII letter is required, so "7zip.7zip" passes and the version
// "1.2.3" does not. Without a dot only the 12-character form is left, and twelve digits without a
// letter are refused.
bool is_valid_winget_id(std::string_view id_text) {
    const std::u32string id = utf8_chars(id_text);
    if (id.empty()) return false;
    for (char32_t c : id)
        if (is_white_space_char(c) || c == U'\\' || c == U'/' || c == U'\u2026') return false;
    if (id.front() == U'-') return false;
    bool letter = false;
    for (char32_t c : id) letter = letter || is_ascii_letter(c);
    if (id.find(U'.') != std::u32string::npos) {
        if (id.front() == U'.' || id.back() == U'.' || id.find(U"..") != std::u32string::npos) return false;
        return letter;
    }
    if (id.size() != 12 || id.front() != U'9') return false;
    for (char32_t c : id)
        if (!is_ascii_letter(c) && !is_ascii_digit(c)) return false;
    return letter;
}

std::string trim_name_token(std::string_view token) {
    std::u32string chars = utf8_chars(token);
    auto keep = [](char32_t c) {
        return is_letter_or_number_char(c) || c == U'#' || c == U'+' || c == U'-' || c == U'.';
    };
    std::u32string_view v = chars;
    while (!v.empty() && !keep(v.front())) v.remove_prefix(1);
    while (!v.empty() && !keep(v.back())) v.remove_suffix(1);
    return chars_utf8(v);
}

// "7-Zip 23.01 (x64)" gives the words "7-zip", "23.01" and "x64"; the last is dropped, then the
// version, and the key is "7-zip". Lowering is ASCII only, so accented capitals stay as they are.
std::string normalize_program_name(std::string_view name) {
    const std::u32string chars = utf8_chars(ascii_lower(name));
    std::vector<std::string> pieces;
    std::u32string current;
    auto flush = [&] {
        std::string piece = trim_name_token(chars_utf8(current));
        current.clear();
        if (!piece.empty() && !is_dropped_word(piece)) pieces.push_back(std::move(piece));
    };
    for (char32_t c : chars) {
        if (is_white_space_char(c) || c == U'(' || c == U')' || c == U'[' || c == U']')
            flush();
        else
            current += c;
    }
    // The last word has no break after it. The loop below then takes versions off the end but
    // leaves the first word, so "2048 1.0" gets the key "2048".
    flush();
    while (pieces.size() >= 2 && is_version_like(pieces.back())) pieces.pop_back();
    std::string key;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) key += ' ';
        key += pieces[i];
    }
    return key;
}

std::optional<std::string> find_winget_id(std::string_view program_name,
                                          const std::vector<WingetEntry>& entries) {
    const std::string_view trimmed = trim_unicode(program_name);
    if (trimmed.empty()) return std::nullopt;
    // Each pass covers the whole table before the next begins, so an exact match late in it wins
    // over a loose one early in it.
    for (const auto& e : entries)
        if (iequals_ascii(trim_unicode(e.name), trimmed) || iequals_ascii(e.id, trimmed)) return e.id;

    const std::string key = normalize_program_name(program_name);
    // A name such as "x64" has an empty key, which would equal that of any entry whose name also
    // leaves nothing.
    if (key.empty()) return std::nullopt;
    for (const auto& e : entries)
        if (normalize_program_name(e.name) == key) return e.id;

    if (key.size() > 3) {
        // The space test keeps matches to whole words: "java" fits "java tools" but not
        // "javascript".
        auto starts = [](std::string_view s, std::string_view p) {
            return s.size() > p.size() && s.substr(0, p.size()) == p && s[p.size()] == ' ';
        };
        auto ends = [](std::string_view s, std::string_view p) {
            return s.size() > p.size() && s.substr(s.size() - p.size()) == p && s[s.size() - p.size() - 1] == ' ';
        };
        for (const auto& e : entries) {
            const std::string ek = normalize_program_name(e.name);
            if (ek.size() < 4) continue;
            if (starts(ek, key) || starts(key, ek) || ends(ek, key) || ends(key, ek)) return e.id;
        }
    }

    // Catches entries listed under another name: the id "Mozilla.Firefox", read as "mozilla
    // firefox", matches a program called "Mozilla Firefox".
    for (const auto& e : entries) {
        std::string as_name = e.id;
        for (char& c : as_name)
            if (c == '.') c = ' ';
        const std::string ik = normalize_program_name(as_name);
        if (!ik.empty() && ik == key) return e.id;
    }
    return std::nullopt;
}

}  // namespace kibrax::passport
