/*
 * Looks a variable up through platform::env and swaps an unset or invalid UTF-8 value for the
 * fallback.
 */
#include "util/env_text.h"

#include "platform/machine.h"
#include "util/text.h"

namespace kibrax {

std::string env_text_or(std::string_view name, std::string_view fallback) {
    auto v = platform::env(name);
    if (!v.has_value() || !is_valid_utf8(*v)) return std::string(fallback);
    return *v;
}

}  // namespace kibrax
