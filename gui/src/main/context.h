// The application context: the fixed configuration of the program (identity,
// its one window, what the page may call), the embedded page and the scripts
// put into it. Built once at start-up, on the context thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"

namespace kibrax::gui {

struct Version {
    unsigned major = 0, minor = 0, patch = 0;
};

struct WindowConfig {
    std::string label = "main";
    std::string title = "Kibrax";
    std::string page = "index.html";
    int width = 1120;
    int height = 780;
    int min_width = 900;
    int min_height = 620;
    bool centered = true;
};

struct AppContext {
    std::string product_name = "Kibrax";
    std::string version_text = "0.6.1";
    Version version;
    std::string identifier = "com.fradmil.kibrax";
    std::string package_name = "kibrax-gui";
    std::string description = "Kibrax desktop application";
    WindowConfig window;
    // The shell commands the page may call; every other "plugin:" name and
    // every call from another origin is refused.
    std::vector<std::string> allowed_shell_commands;
    std::span<const Asset> assets;
    // The scripts put into every page load before the page's own.
    std::vector<std::string> scripts;
};

// Parses "MAJOR.MINOR.PATCH"; throws std::invalid_argument otherwise.
Version parse_version(std::string_view text);

// The program's context over its asset table. Throws on a bug in the fixed
// values (start-up turns that into exit code 101).
AppContext generate_context(std::span<const Asset> assets);

}  // namespace kibrax::gui
