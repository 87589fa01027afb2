// The program's application context, built once at start-up on the context
// thread: its fixed values over the embedded page.
#pragma once

#include <span>
#include <string_view>

#include "shell/app_context.h"
#include "shell/assets.h"

namespace kibrax::gui {

// Parses "MAJOR.MINOR.PATCH"; throws std::invalid_argument otherwise.
Version parse_version(std::string_view text);

// The program's context over its asset table. Throws on a bug in the fixed
// values (start-up turns that into exit code 101).
AppContext generate_context(std::span<const Asset> assets);

}  // namespace kibrax::gui
