// Icon images as pixels: decoding the DIB or PNG image of an icon resource,
// the transparency rules, and the PNG the page shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kibrax::icons {

// Rows top to bottom, 4 bytes a pixel in the order given by the producer.
struct IconPixels {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;  // width * height * 4
};

// A decoded icon image: its colour pixels (blue, green, red, alpha) and, for a
// DIB, its AND mask as pixels (black where the icon is opaque, white elsewhere).
struct IconBitmaps {
    IconPixels color;
    std::optional<IconPixels> mask;
};

// Decodes the data of one icon image: a PNG file, or a DIB (BITMAPINFOHEADER,
// palette, XOR rows, AND rows; 1, 4, 8, 16, 24 or 32 bits). Nothing for data
// that is neither or is cut short; sizes above 1024 px are refused.
std::optional<IconBitmaps> decode_icon_image(std::string_view data);

// The colour pixels reordered to red, green, blue, alpha. When no pixel has
// any alpha, a mask of the same size makes black mask pixels opaque and the
// others transparent; when that still leaves every pixel transparent, all
// become opaque.
IconPixels to_rgba(const IconBitmaps& bitmaps);

// RGBA pixels larger than side in either direction, scaled down (keeping
// their proportions) by averaging, with colours weighted by their alpha so
// that transparent pixels do not darken the edges; smaller images as they are.
IconPixels fit_within(const IconPixels& rgba, int side);

// An 8-bit RGBA PNG file of the pixels (red, green, blue, alpha); nothing
// when the encoder fails.
std::optional<std::string> encode_png_rgba(const IconPixels& rgba);

}  // namespace kibrax::icons
