// Volume image commands and the stop of the running long job.
#include "main/commands.h"
#include "main/stop_flags.h"

namespace kibrax::gui {

Answer cmd_volume_info(CommandContext& c) {
    KX_TRY(c.args.text("source"));
    return not_available(c);
}

Answer cmd_volume_create(CommandContext& c) {
    KX_TRY(c.args.text("source"));
    KX_TRY(c.args.text("out"));
    KX_TRY(c.args.unsigned64("blockMb"));
    KX_TRY(c.args.boolean("compress"));
    KX_TRY(c.args.optional_unsigned("limitMb"));
    KX_TRY(c.args.optional_text("base"));
    KX_TRY(c.args.boolean("snapshot"));
    return not_available(c);
}

Answer cmd_volume_show(CommandContext& c) {
    KX_TRY(c.args.text("path"));
    return not_available(c);
}

Answer cmd_volume_restore(CommandContext& c) {
    KX_TRY(c.args.text("image"));
    KX_TRY(c.args.text("target"));
    KX_TRY(c.args.boolean("forReal"));
    return not_available(c);
}

Answer cmd_volume_stop(CommandContext&) {
    // Stops the long job started last; a poisoned slot does nothing.
    (void)JobStopSlot.take();
    return answer_null();
}

}  // namespace kibrax::gui
