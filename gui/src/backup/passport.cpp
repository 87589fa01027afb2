// Passport commands.
#include "main/commands.h"

namespace kibrax::gui {

Answer cmd_passport_preview(CommandContext& c) {
    return not_available(c);
}

Answer cmd_passport_save(CommandContext& c) {
    KX_TRY(c.args.text("out"));
    return not_available(c);
}

Answer cmd_passport_open(CommandContext& c) {
    KX_TRY(c.args.text("path"));
    return not_available(c);
}

Answer cmd_passport_winget_plan(CommandContext& c) {
    KX_TRY(c.args.text("path"));
    return not_available(c);
}

Answer cmd_passport_winget_reinstall(CommandContext& c) {
    KX_TRY(c.args.pairs("ids"));
    KX_TRY(c.args.boolean("forReal"));
    return not_available(c);
}

}  // namespace kibrax::gui
