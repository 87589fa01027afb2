// Machine descriptions: the JSON documents tests write to say what machine
// they stand on, and the builder that turns one into a machine folder. The
// format is documented in tests/support/README.md.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace kibrax::testing {

// The SID of the default user, also what HKCU stands for on a built machine.
inline constexpr std::string_view kDefaultSid = "S-1-5-21-1000-1000-1000-1001";

// Drives C: and D:, the user's profile folders, the standard Windows
// variables and the registry keys every Windows has (the version key, the
// profile list, the user shell folders, empty Uninstall keys in both views,
// the services key, HKU\S-1-5-19).
nlohmann::json default_description(std::string_view user = "ana");

// base with extra laid over it: drives merged by letter, env merged by name
// (null removes a variable), lists appended, other keys replaced.
nlohmann::json extend_description(nlohmann::json base, const nlohmann::json& extra);

// What a description stands for in full: extra over the default for its
// "user", unless it says "base": "none".
nlohmann::json complete_description(const nlohmann::json& description);

// Builds a machine folder (which must be empty or missing) from a complete
// description. Uses the current machine only while writing the registry.
Status build_machine(const nlohmann::json& description, const std::string& folder);

}  // namespace kibrax::testing
