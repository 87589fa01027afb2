// Dead-PC rescue, product-key and report commands.
#include "main/commands.h"

namespace kibrax::gui {

Answer cmd_rescue_scan(CommandContext& c) {
    KX_TRY(c.args.text("root"));
    return not_available(c);
}

Answer cmd_rescue_folder(CommandContext& c) {
    KX_TRY(c.args.text("src"));
    KX_TRY(c.args.text("dst"));
    return not_available(c);
}

Answer cmd_rescue_passport(CommandContext& c) {
    KX_TRY(c.args.text("root"));
    KX_TRY(c.args.text("out"));
    return not_available(c);
}

Answer cmd_report_generate(CommandContext& c) {
    KX_TRY(c.args.text("out"));
    KX_TRY(c.args.optional_text("brand"));
    KX_TRY(c.args.optional_text("passportPath"));
    KX_TRY(c.args.boolean("openAfter"));
    return not_available(c);
}

Answer cmd_keys_find(CommandContext& c) {
    KX_TRY(c.args.boolean("reveal"));
    return not_available(c);
}

Answer cmd_keys_save(CommandContext& c) {
    KX_TRY(c.args.text("folder"));
    return not_available(c);
}

}  // namespace kibrax::gui
