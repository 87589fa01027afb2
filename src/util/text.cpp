/*
 * Converts, checks and trims text, mostly by walking UTF-8 one code point at a time with ICU's
 * macros. Those macros index with int32_t and yield a negative code point for an ill-formed
 * sequence, which each caller turns into a stop, a failure or U+FFFD. They still move past at
 * least one byte then, so the loops end on any input. The functions share no state; the trimming
 * and line-splitting ones return views that last only as long as the caller's buffer.
 */
#include "util/text.h"

#include "util/utf8.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kibrax {

std::string unicode_lower(std::string_view utf8) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // The root locale keeps the result independent of the user's settings; under a Turkish locale
    // "I" would become a dotless i.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    // Only a first guess: lower-casing can lengthen text, as U+0130 (2 bytes) becomes "i" plus
    // U+0307 (3 bytes).
    out.reserve(utf8.size());
    u.toUTF8String(out);
    return out;
}

std::string_view trim_unicode(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t n = static_cast<int32_t>(s.size());
    int32_t start = 0;
    while (start < n) {
        int32_t i = start;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // An ill-formed sequence counts as content, so trimming stops there and keeps it.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = i;
    }
    int32_t end = n;
    while (end > start) {
        int32_t i = end;
        UChar32 c;
        // Steps back no further than start, so the two scans can't cross; all-blank input leaves
        // start == end and gives an empty view.
        U8_PREV(p, start, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

bool is_blank(std::string_view utf8) { return trim_unicode(utf8).empty(); }

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t n = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t n = static_cast<int32_t>(bytes.size());
    std::string out;
    // Slack for replacements, since U+FFFD takes 3 bytes and may stand for a single bad one:
    // "a\xFF" grows from 2 bytes to 4.
    out.reserve(bytes.size() + 8);
    for (int32_t i = 0; i < n;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    return out;
}

std::string utf16_to_utf8(const std::vector<uint16_t>& units) {
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const uint32_t u = units[i];
        // The bounds test must come before units[i + 1] is read. A high surrogate without a low
        // one after it falls to the next branch, and the following unit is then decoded on its
        // own.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::vector<uint16_t> utf8_to_utf16(std::string_view utf8) {
    std::vector<uint16_t> out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const int32_t n = static_cast<int32_t>(utf8.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) c = 0xFFFD;
        if (c >= 0x10000) {
            // The reverse split: 0x1F600 - 0x10000 = 0xF600, whose top bits 0x3D give D83D and low
            // ten bits 0x200 give DE00.
            out.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<uint16_t>(c));
        }
    }
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    // Text ending in a line feed adds no empty last line: "a\r\n\nb\n" gives "a", "", "b", and
    // empty text gives no lines.
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        // Also drops a "\r" that ends the last line when no line feed follows.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::u32string utf8_chars(std::string_view utf8) {
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const int32_t n = static_cast<int32_t>(utf8.size());
    std::u32string out;
    out.reserve(utf8.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        out += c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
    }
    return out;
}

std::string chars_utf8(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) append_utf8(out, c);
    return out;
}

bool is_white_space_char(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_letter_or_number_char(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace kibrax
