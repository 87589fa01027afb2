// User-folder commands.
#include "main/commands.h"

namespace kibrax::gui {

Answer cmd_folders_list(CommandContext& c) {
    return not_available(c);
}

Answer cmd_folders_move(CommandContext& c) {
    KX_TRY(c.args.text("id"));
    KX_TRY(c.args.text("to"));
    KX_TRY(c.args.boolean("forReal"));
    KX_TRY(c.args.boolean("deleteSource"));
    return not_available(c);
}

Answer cmd_folders_undo(CommandContext& c) {
    KX_TRY(c.args.text("journal"));
    KX_TRY(c.args.boolean("forReal"));
    return not_available(c);
}

}  // namespace kibrax::gui
