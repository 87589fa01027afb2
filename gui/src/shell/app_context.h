// The application context: the fixed configuration of the program (identity,
// its one window, what the page may call), the embedded page and the scripts
// put into it. The shell builds its window from it.
#pragma once

#include <span>
#include <string>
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

}  // namespace kibrax::gui
