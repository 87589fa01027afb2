// LAN migration commands.
#include "main/commands.h"
#include "main/stop_flags.h"

namespace kibrax::gui {

Answer cmd_net_local(CommandContext& c) {
    return not_available(c);
}

Answer cmd_net_stop(CommandContext&) {
    // A poisoned slot answers false and sets nothing.
    return ReceiverStopSlot.take().value_or(false) ? std::string("true") : std::string("false");
}

Answer cmd_net_send_stop(CommandContext&) {
    return SenderStopSlot.take().value_or(false) ? std::string("true") : std::string("false");
}

Answer cmd_net_discover(CommandContext& c) {
    KX_TRY(c.args.unsigned64("seconds"));
    return not_available(c);
}

Answer cmd_net_receive(CommandContext& c) {
    KX_TRY(c.args.text("folder"));
    KX_TRY(c.args.unsigned16("port"));
    KX_TRY(c.args.text("token"));
    return not_available(c);
}

Answer cmd_net_send(CommandContext& c) {
    KX_TRY(c.args.text("source"));
    KX_TRY(c.args.text("host"));
    KX_TRY(c.args.unsigned16("port"));
    KX_TRY(c.args.text("token"));
    return not_available(c);
}

}  // namespace kibrax::gui
