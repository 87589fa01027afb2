// Where the commands write. Every path a command writes to (a file or a
// folder the user typed) is checked with require_full_output before
// anything is written or any job stopped: a relative one would land in the
// process's working folder, on no drive the user sees. An output file whose
// folder is missing gets it made by transfer::make_output_folder, as the
// bundle pack does: one way for every output.
#pragma once

#include <string_view>

#include "util/error.h"

namespace kibrax::gui {

// Fails with the destination rule's own text when the path is not a full
// path ("o destino precisa ser um caminho completo: {}").
Status require_full_output(std::string_view path);

}  // namespace kibrax::gui
