// Program move commands: plan, run, undo, cancel, risk check, launch test, icons.
#include "main/commands.h"
#include "main/stop_flags.h"

namespace kibrax::gui {

Answer cmd_move_plan(CommandContext& c) {
    KX_TRY(c.args.move_request("req"));
    return not_available(c);
}

Answer cmd_move_run(CommandContext& c) {
    KX_TRY(c.args.move_request("req"));
    return not_available(c);
}

Answer cmd_move_undo(CommandContext& c) {
    KX_TRY(c.args.text("journal"));
    KX_TRY(c.args.boolean("forReal"));
    return not_available(c);
}

Answer cmd_cancel_move(CommandContext&) {
    MoveCancel.exchange(true);
    return answer_null();
}

Answer cmd_check_risk(CommandContext& c) {
    KX_TRY(c.args.text_list("selection"));
    KX_TRY(c.args.optional_text("from"));
    return not_available(c);
}

Answer cmd_launch_app(CommandContext& c) {
    KX_TRY(c.args.text("appName"));
    KX_TRY(c.args.text("root"));
    return not_available(c);
}

Answer cmd_app_icons(CommandContext& c) {
    KX_TRY(c.args.icon_requests("requests"));
    return not_available(c);
}

}  // namespace kibrax::gui
