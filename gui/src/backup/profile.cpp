// Settings profile and Wi-Fi commands.
#include "main/commands.h"

namespace kibrax::gui {

Answer cmd_profile_export(CommandContext& c) {
    KX_TRY(c.args.text("outFolder"));
    KX_TRY(c.args.boolean("all"));
    return not_available(c);
}

Answer cmd_profile_info(CommandContext& c) {
    KX_TRY(c.args.text("path"));
    return not_available(c);
}

Answer cmd_profile_import(CommandContext& c) {
    KX_TRY(c.args.text("path"));
    KX_TRY(c.args.boolean("forReal"));
    KX_TRY(c.args.boolean("all"));
    return not_available(c);
}

Answer cmd_profile_undo(CommandContext& c) {
    KX_TRY(c.args.text("journal"));
    KX_TRY(c.args.boolean("forReal"));
    return not_available(c);
}

Answer cmd_profile_extras(CommandContext& c) {
    return not_available(c);
}

Answer cmd_profile_wifi_export(CommandContext& c) {
    KX_TRY(c.args.text("folder"));
    return not_available(c);
}

Answer cmd_profile_wifi_import(CommandContext& c) {
    KX_TRY(c.args.text("folder"));
    KX_TRY(c.args.boolean("forReal"));
    return not_available(c);
}

}  // namespace kibrax::gui
