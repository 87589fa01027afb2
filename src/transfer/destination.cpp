#include "transfer/destination.h"

#include "platform/winpath.h"

namespace kibrax::transfer {

Status require_full_destination(std::string_view path, std::string_view shown) {
    if (winpath::is_absolute(path)) return {};
    return fail("o destino precisa ser um caminho completo: {}", shown);
}

}  // namespace kibrax::transfer
