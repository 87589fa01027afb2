// The output rules of the commands.
#include "main/outputs.h"

#include "platform/fs.h"
#include "platform/winpath.h"
#include "transfer/destination.h"

namespace kibrax::gui {

Status require_full_output(std::string_view path) {
    // A host path ("/tmp/x") is a full path of this build.
    if (fs::is_host_path(path)) return {};
    return transfer::require_full_destination(path);
}

Status make_output_folder(std::string_view file) {
    const std::string folder = winpath::parent(file);
    if (folder.empty() || fs::is_dir(folder)) return {};
    KX_TRY_CTX(fs::create_dirs(folder), "criando {}", folder);
    return {};
}

}  // namespace kibrax::gui
