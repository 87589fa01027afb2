// Environment pack commands.
#include "main/commands.h"

namespace kibrax::gui {

Answer cmd_packs_scan(CommandContext& c) {
    return not_available(c);
}

Answer cmd_packs_export(CommandContext& c) {
    KX_TRY(c.args.text_list("itemIds"));
    KX_TRY(c.args.text("dst"));
    return not_available(c);
}

Answer cmd_packs_inspect(CommandContext& c) {
    KX_TRY(c.args.text("path"));
    return not_available(c);
}

Answer cmd_packs_restore(CommandContext& c) {
    KX_TRY(c.args.text("path"));
    KX_TRY(c.args.text_list("ids"));
    KX_TRY(c.args.boolean("forReal"));
    return not_available(c);
}

}  // namespace kibrax::gui
