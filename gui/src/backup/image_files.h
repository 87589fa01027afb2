// What the folder and volume image commands share: what they say of an image
// they wrote.
#pragma once

#include <cstdint>
#include <string>

namespace kibrax::gui {

// The size of the written image file; 0 when it cannot be read.
uint64_t image_size_on_disk(const std::string& path);
// The history title of a made image: "imagem de SOURCE  ->  OUT  (SIZE)".
std::string made_image_title(const std::string& source, const std::string& out, uint64_t on_disk);

}  // namespace kibrax::gui
