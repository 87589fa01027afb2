// Bundle commands.
#include "main/commands.h"

namespace kibrax::gui {

Answer cmd_inspect_bundle(CommandContext& c) {
    KX_TRY(c.args.text("path"));
    return not_available(c);
}

Answer cmd_rollback_journal(CommandContext& c) {
    KX_TRY(c.args.text("path"));
    KX_TRY(c.args.boolean("forReal"));
    return not_available(c);
}

Answer cmd_pack_plan(CommandContext& c) {
    KX_TRY(c.args.text("planJson"));
    KX_TRY(c.args.text("out"));
    return not_available(c);
}

Answer cmd_apply_bundle(CommandContext& c) {
    KX_TRY(c.args.text("path"));
    KX_TRY(c.args.boolean("forReal"));
    KX_TRY(c.args.text("journal"));
    return not_available(c);
}

}  // namespace kibrax::gui
