// The dialog facility: "plugin:dialog|message", "plugin:dialog|open" and
// "plugin:dialog|save" on GTK's message boxes and file chooser.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shell/bridge.h"

typedef struct _GtkWindow GtkWindow;

namespace kibrax::gui {

bool is_dialog_command(std::string_view name);

// Shows the dialog asked for, modal to `parent`, and answers through the
// responder when the user closes it: the button ("Ok", "Cancel", "Yes",
// "No") for a message; the chosen path (a Windows path text), a list of
// paths, or null for a file dialog.
void run_dialog(std::string_view name, const nlohmann::json& args, GtkWindow* parent, Responder responder);

}  // namespace kibrax::gui
