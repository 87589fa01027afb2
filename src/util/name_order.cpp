#include "util/name_order.h"

#include "util/text.h"

namespace kibrax {

bool is_less_name_nocase(std::string_view a, std::string_view b) {
    // std::string's operator< compares as unsigned bytes (char_traits<char>::lt).
    return unicode_lower(a) < unicode_lower(b);
}

}  // namespace kibrax
