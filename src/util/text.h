// Unicode-aware text helpers: lower-casing, trimming, UTF-8 checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kibrax {

// Full Unicode lower-case mapping (final sigma included). Invalid UTF-8
// sequences are kept as U+FFFD.
std::string unicode_lower(std::string_view utf8);
// Without leading and trailing Unicode White_Space characters.
std::string_view trim_unicode(std::string_view utf8);
bool is_blank(std::string_view utf8);  // empty after trim_unicode
bool is_valid_utf8(std::string_view bytes);
// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// UTF-16 code units as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(const std::vector<uint16_t>& units);
// UTF-8 text (invalid sequences as U+FFFD) as UTF-16 code units.
std::vector<uint16_t> utf8_to_utf16(std::string_view utf8);
// The lines of a text without their line feeds (and a "\r" before one); the
// last line counts even without a line feed. The views point into text.
std::vector<std::string_view> split_lines(std::string_view text);
// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view s);

// The code points of UTF-8 text, each invalid sequence as U+FFFD, for rules
// that count characters rather than bytes.
std::u32string utf8_chars(std::string_view utf8);
std::string chars_utf8(std::u32string_view chars);
bool is_white_space_char(char32_t c);       // Unicode White_Space
bool is_letter_or_number_char(char32_t c);  // general category L or N

}  // namespace kibrax
