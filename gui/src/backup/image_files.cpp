/*
 * Stats a written image for its size and words its history title; an unreadable file counts as 0
 * bytes instead of failing the command.
 */
#include "backup/image_files.h"

#include <fmt/format.h>
#include "platform/fs.h"
#include "util/format.h"

namespace kibrax::gui {

uint64_t image_size_on_disk(const std::string& path) {
    auto st = fs::stat_follow(path);
    return st.has_value() ? st->size : 0;
}

std::string made_image_title(const std::string& source, const std::string& out, uint64_t on_disk) {
    return fmt::format("imagem de {}  ->  {}  ({})", source, out, format_bytes(on_disk));
}

}  // namespace kibrax::gui
