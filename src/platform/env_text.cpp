/*
 * Filters the machine's variables down to usable text: the blank check runs on what the UTF-8
 * check let through, so neither function returns malformed bytes.
 */
#include "platform/env_text.h"

#include "platform/machine.h"
#include "util/text.h"

namespace kibrax::platform {

std::optional<std::string> env_text(std::string_view name) {
    std::optional<std::string> v = env(name);
    if (!v.has_value() || !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

std::optional<std::string> env_text_not_blank(std::string_view name) {
    std::optional<std::string> v = env_text(name);
    if (!v.has_value() || is_blank(*v)) return std::nullopt;
    return v;
}

}  // namespace kibrax::platform
