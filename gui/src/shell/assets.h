// The page built into the program: assembled from ui/, stored Brotli-compressed.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kibrax::gui {

struct Asset {
    std::string_view key;        // "/index.html"
    std::string_view mime;       // "text/html"
    std::span<const unsigned char> brotli;  // the stored bytes
};

// The embedded asset table (one entry).
std::span<const Asset> embedded_assets();
const Asset* find_asset(std::span<const Asset> table, std::string_view key);

// Decompresses stored Brotli bytes.
Result<std::string> brotli_decode(std::span<const unsigned char> data);

}  // namespace kibrax::gui
