/*
 * Sets one variable to each value of a table and checks both readers: env_text gives nothing for
 * an unset value or one that is not valid UTF-8, and env_text_not_blank also gives nothing for
 * empty or all-white text.
 */
#include "platform/env_text.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/machine.h"

namespace kibrax::platform {
namespace {

TEST(EnvText, ValidTextOrNothing) {
    const char* name = "KX_ENV_TEXT_TEST";
    const struct {
        std::optional<std::string_view> value;
        std::optional<std::string> text;
        std::optional<std::string> not_blank;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"ANA-PC", "ANA-PC", "ANA-PC"},
        {"Jo\xc3\xa3o", "Jo\xc3\xa3o", "Jo\xc3\xa3o"},
        {"bad\xff", std::nullopt, std::nullopt},
        {"", "", std::nullopt},
        {" \t", " \t", std::nullopt},
        {"\xc2\xa0", "\xc2\xa0", std::nullopt},  // no-break space is white space too
        {" x ", " x ", " x "},
    };
    for (const auto& c : cases) {
        set_process_env(name, c.value);
        const std::string shown = c.value ? std::string(*c.value) : "(unset)";
        EXPECT_EQ(env_text(name), c.text) << shown;
        EXPECT_EQ(env_text_not_blank(name), c.not_blank) << shown;
    }
    // Unset again, so the last case's value does not reach later tests in this process.
    set_process_env(name, std::nullopt);
}

}  // namespace
}  // namespace kibrax::platform
