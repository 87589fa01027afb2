// Migration plan commands.
#include "main/commands.h"

namespace kibrax::gui {

Answer cmd_defs_summary(CommandContext& c) {
    KX_TRY(c.args.text("dir"));
    return not_available(c);
}

Answer cmd_build_plan(CommandContext& c) {
    KX_TRY(c.args.text_list("selection"));
    KX_TRY(c.args.text_list("extraDirs"));
    KX_TRY(c.args.text_list("extraRegs"));
    KX_TRY(c.args.text_list("definitions"));
    return not_available(c);
}

}  // namespace kibrax::gui
