// Folder copy commands.
#include "main/commands.h"
#include "main/stop_flags.h"

namespace kibrax::gui {

Answer cmd_cancel_transfer(CommandContext&) {
    TransferCancel.exchange(true);
    return answer_null();
}

Answer cmd_scan_folder(CommandContext& c) {
    KX_TRY(c.args.text("path"));
    return not_available(c);
}

Answer cmd_start_transfer(CommandContext& c) {
    KX_TRY(c.args.text("src"));
    KX_TRY(c.args.text("dst"));
    KX_TRY(c.args.boolean("verify"));
    KX_TRY(c.args.boolean("overwrite"));
    KX_TRY(c.args.boolean("deleteSource"));
    KX_TRY(c.args.boolean("subfolder"));
    return not_available(c);
}

}  // namespace kibrax::gui
