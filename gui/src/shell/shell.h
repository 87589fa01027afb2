// Our web-view shell over GTK 3 and WebKitGTK: the application builder, the
// one window with the embedded page, the page bridge and the event loop.
#pragma once

#include <memory>

#include "shell/app_context.h"
#include "shell/bridge.h"
#include "util/error.h"

namespace kibrax::gui {

class ShellApp;

// Collects what the application needs before it exists.
class ShellBuilder {
public:
    // The native file and message dialogs: their three shell commands and the
    // page script that replaces alert and confirm.
    ShellBuilder& register_dialogs();
    // The handler of every page call whose name does not begin with "plugin:".
    ShellBuilder& set_command_handler(CommandHandler handler);

    // Creates the window of the context with its web view and starts loading
    // the page. Fails when there is no display or the view cannot be made.
    Result<std::unique_ptr<ShellApp>> build(AppContext context) &&;

private:
    bool dialogs_ = false;
    CommandHandler handler_ = nullptr;
};

class ShellApp {
public:
    virtual ~ShellApp() = default;
    // Runs the event loop until the window is closed; answers the exit code.
    virtual int run() = 0;
};

}  // namespace kibrax::gui
