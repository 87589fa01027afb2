// Folder image commands.
#include "main/commands.h"

namespace kibrax::gui {

Answer cmd_image_create(CommandContext& c) {
    KX_TRY(c.args.text("source"));
    KX_TRY(c.args.text("out"));
    KX_TRY(c.args.boolean("compress"));
    return not_available(c);
}

Answer cmd_image_info(CommandContext& c) {
    KX_TRY(c.args.text("path"));
    KX_TRY(c.args.unsigned64("top"));
    return not_available(c);
}

Answer cmd_image_apply(CommandContext& c) {
    KX_TRY(c.args.text("path"));
    KX_TRY(c.args.text("target"));
    KX_TRY(c.args.boolean("overwrite"));
    KX_TRY(c.args.boolean("forReal"));
    return not_available(c);
}

}  // namespace kibrax::gui
