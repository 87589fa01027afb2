// The one rule every writer of user files applies to where it writes.
#pragma once

#include <string_view>

#include "util/error.h"

namespace kibrax::transfer {

// Fails with "o destino precisa ser um caminho completo: {shown}" unless path
// is a full Windows path ("D:\x", "\\?\D:\x"): a relative one would land
// wherever the process happens to run, and a record of it ("reldest\Tool",
// "\Pasta") names a place Windows cannot resolve. shown is the text the
// user gave, when path was built from it.
Status require_full_destination(std::string_view path, std::string_view shown);
inline Status require_full_destination(std::string_view path) { return require_full_destination(path, path); }

// Makes the folder of an output file when it is missing, with every missing
// parent: one way for every output file. Fails with "criando {folder}" and
// the system's cause.
Status make_output_folder(std::string_view file);

}  // namespace kibrax::transfer
