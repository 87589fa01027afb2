// Unicode-aware text helpers: lower-casing, trimming, UTF-8 checks.
#pragma once

#include <string>
#include <string_view>

namespace kibrax {

// Full Unicode lower-case mapping (final sigma included). Invalid UTF-8
// sequences are kept as U+FFFD.
std::string unicode_lower(std::string_view utf8);
// Without leading and trailing Unicode White_Space characters.
std::string_view trim_unicode(std::string_view utf8);
bool is_blank(std::string_view utf8);  // empty after trim_unicode
bool is_valid_utf8(std::string_view bytes);
// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view s);

}  // namespace kibrax
