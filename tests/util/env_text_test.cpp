/*
 * Checks reading an environment variable with a fallback, which replaces an unset value or invalid
 * UTF-8 but not an empty value.
 */
#include "util/env_text.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/machine.h"

namespace kibrax {
namespace {

TEST(EnvText, ValueOrFallback) {
    const char* name = "KX_ENV_TEXT_TEST";
    const struct {
        std::optional<std::string_view> value;
        const char* want;
    } cases[] = {
        {std::nullopt, "PC"},
        {"ANA-PC", "ANA-PC"},
        {"Jo\xc3\xa3o", "Jo\xc3\xa3o"},
        {"bad\xff", "PC"},
        {"", ""},
    };
    for (const auto& c : cases) {
        platform::set_process_env(name, c.value);
        EXPECT_EQ(env_text_or(name, "PC"), c.want) << (c.value ? std::string(*c.value) : "(unset)");
    }
    // Removed again, since the variable would otherwise stay set for later tests.
    platform::set_process_env(name, std::nullopt);
}

}  // namespace
}  // namespace kibrax
