// The output rules of the commands.
#include "main/outputs.h"

#include "platform/fs.h"
#include "transfer/destination.h"

namespace kibrax::gui {

Status require_full_output(std::string_view path) {
    // A host path ("/tmp/x") is a full path of this build.
    if (fs::is_host_path(path)) return {};
    return transfer::require_full_destination(path);
}

}  // namespace kibrax::gui
