/*
 * Rejects destination paths that are not absolute and creates a file's parent folder where it is
 * missing.
 */
#include "transfer/destination.h"

#include "platform/fs.h"
#include "platform/winpath.h"

namespace kibrax::transfer {

// Only path is tested; shown just fills the message.
Status require_full_destination(std::string_view path, std::string_view shown) {
    if (winpath::is_absolute(path)) return {};
    return fail("o destino precisa ser um caminho completo: {}", shown);
}

Status make_output_folder(std::string_view file) {
    const std::string folder = winpath::parent(file);
    // An empty parent leaves nothing to create and counts as success.
    if (folder.empty() || fs::is_dir(folder)) return {};
    KX_TRY_CTX(fs::create_dirs(folder), "criando {}", folder);
    return {};
}

}  // namespace kibrax::transfer
