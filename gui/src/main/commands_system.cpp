// Elevated restart, external link and update commands.
#include "main/commands.h"

namespace kibrax::gui {

Answer cmd_relaunch_elevated(CommandContext& c) {
    return not_available(c);
}

Answer cmd_open_external(CommandContext& c) {
    KX_TRY(c.args.text("url"));
    return not_available(c);
}

Answer cmd_update_check(CommandContext& c) {
    return not_available(c);
}

}  // namespace kibrax::gui
