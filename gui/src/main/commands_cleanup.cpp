// Junk cleanup and big-file commands.
#include "main/commands.h"

namespace kibrax::gui {

Answer cmd_list_junk(CommandContext& c) {
    return not_available(c);
}

Answer cmd_clean_junk(CommandContext& c) {
    KX_TRY(c.args.text_list("paths"));
    KX_TRY(c.args.boolean("forReal"));
    return not_available(c);
}

Answer cmd_find_big(CommandContext& c) {
    KX_TRY(c.args.text("drive"));
    KX_TRY(c.args.unsigned64("minMb"));
    KX_TRY(c.args.unsigned64("seconds"));
    KX_TRY(c.args.unsigned64("limit"));
    return not_available(c);
}

}  // namespace kibrax::gui
