// Driver package commands.
#include "main/commands.h"

namespace kibrax::gui {

Answer cmd_drivers_list(CommandContext& c) {
    return not_available(c);
}

Answer cmd_drivers_export(CommandContext& c) {
    KX_TRY(c.args.text("to"));
    KX_TRY(c.args.boolean("forReal"));
    return not_available(c);
}

Answer cmd_drivers_restore(CommandContext& c) {
    KX_TRY(c.args.text("from"));
    KX_TRY(c.args.boolean("forReal"));
    return not_available(c);
}

}  // namespace kibrax::gui
