// History commands.
#include "main/commands.h"

namespace kibrax::gui {

Answer cmd_history_list(CommandContext& c) {
    KX_TRY(c.args.unsigned64("limit"));
    return not_available(c);
}

Answer cmd_history_clear(CommandContext& c) {
    KX_TRY(c.args.unsigned64("olderThanDays"));
    return not_available(c);
}

Answer cmd_history_undo(CommandContext& c) {
    KX_TRY(c.args.text("id"));
    KX_TRY(c.args.boolean("apply"));
    return not_available(c);
}

}  // namespace kibrax::gui
