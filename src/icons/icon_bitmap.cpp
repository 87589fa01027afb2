/*
 * Turns the raw bytes of one icon image into pixels, and pixels back into a PNG. The leading bytes
 * choose between libpng and a hand-written DIB reader, and both give BGRA rows from top to bottom,
 * so later steps need not know the source. Reordering settles the alpha channel and must come
 * before scaling, which weighs colours by alpha. Decoding and encoding report failure as an empty
 * optional, and calls share no state.
 */
#include "icons/icon_bitmap.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kibrax::icons {

namespace {

// Checked before pixel buffers are sized, so one decoded buffer takes at most 1024 * 1024 * 4
// bytes, which is 4 MiB.
constexpr int kMaxSide = 1024;
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Little-endian, with no bounds check: the caller must know that at + 1 is inside b. The uint8_t
// casts stop bytes from 0x80 up being sign-extended where char is signed. The bytes 34 12 give
// 0x1234.
uint16_t u16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t u32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(u16(b, at)) | (static_cast<uint32_t>(u16(b, at + 2)) << 16);
}

// The begin call reads only the header, so an oversized image is refused before its pixels are
// allocated. The mask stays empty because a PNG carries its own alpha.
std::optional<IconBitmaps> decode_png(std::string_view data) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return std::nullopt;
    if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
        png_image_free(&image);
        return std::nullopt;
    }
    // Must be set before PNG_IMAGE_SIZE, which computes the byte count from the format.
    image.format = PNG_FORMAT_BGRA;
    IconBitmaps out;
    out.color.width = static_cast<int>(image.width);
    out.color.height = static_cast<int>(image.height);
    out.color.bytes.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.color.bytes.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

// Moves one offset, at, over header, colour masks, palette, colour rows and mask rows, comparing
// the end of each block it reads with data.size() first. Missing colour rows fail the decode;
// missing mask rows just leave the mask empty.
std::optional<IconBitmaps> decode_dib(std::string_view data) {
    if (data.size() < 40) return std::nullopt;
    const uint32_t header = u32(data, 0);
    const auto width = static_cast<int32_t>(u32(data, 4));
    const auto double_height = static_cast<int32_t>(u32(data, 8));
    const uint16_t bits = u16(data, 14);
    const uint32_t compression = u32(data, 16);
    const uint32_t used = u32(data, 32);
    // The height of an icon DIB counts the XOR and the AND rows together.
    const int32_t height = double_height / 2;
    if (header < 40 || header > data.size() || width <= 0 || height <= 0 || width > kMaxSide ||
        height > kMaxSide)
        return std::nullopt;
    if (compression != 0 && !(compression == 3 && (bits == 16 || bits == 32))) return std::nullopt;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return std::nullopt;

    size_t at = header;
    if (compression == 3 && header == 40) at += 12;  // the three colour masks after the header
    std::vector<uint32_t> palette;
    if (bits <= 8) {
        // A count of zero, or one too large for the depth, means the full palette: 4-bit pixels
        // with used = 0 take 16 entries, 64 bytes.
        const size_t colors = used != 0 && used <= (1u << bits) ? used : (1u << bits);
        if (at + colors * 4 > data.size()) return std::nullopt;
        for (size_t i = 0; i < colors; ++i) palette.push_back(u32(data, at + i * 4));
        at += colors * 4;
    }
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    // Rows are padded to 4 bytes. A 4-bit row 33 pixels wide holds 132 bits, so (132 + 31) / 32 *
    // 4 gives 20 bytes.
    const size_t stride = (w * bits + 31) / 32 * 4;
    if (at + stride * h > data.size()) return std::nullopt;

    IconBitmaps out;
    out.color.width = width;
    out.color.height = height;
    out.color.bytes.assign(w * h * 4, 0);
    for (size_t y = 0; y < h; ++y) {
        // DIB rows are stored bottom to top.
        const auto* row = reinterpret_cast<const uint8_t*>(data.data() + at + (h - 1 - y) * stride);
        uint8_t* px = out.color.bytes.data() + y * w * 4;
        for (size_t x = 0; x < w; ++x, px += 4) {
            uint32_t bgra = 0;
            // Only the 32-bit case writes px[3]. Other depths keep the zero from assign, which
            // to_rgba later reads as having no alpha.
            switch (bits) {
                case 32: std::memcpy(px, row + x * 4, 4); continue;
                case 24: px[0] = row[x * 3]; px[1] = row[x * 3 + 1]; px[2] = row[x * 3 + 2]; continue;
                case 16: {
                    const uint16_t v = static_cast<uint16_t>(row[x * 2] | (row[x * 2 + 1] << 8));
                    // Repeats the top bits in the low ones so that the full range is reached: 31
                    // becomes 248 | 7 = 255, and 0 stays 0.
                    const auto c5 = [](unsigned c) { return static_cast<uint8_t>((c << 3) | (c >> 2)); };
                    px[0] = c5(v & 0x1F); px[1] = c5((v >> 5) & 0x1F); px[2] = c5((v >> 10) & 0x1F);
                    continue;
                }
                // The palette may be shorter than the index range; an index past its end becomes
                // black instead of reading outside the vector.
                case 8: bgra = row[x] < palette.size() ? palette[row[x]] : 0; break;
                case 4: {
                    // The left pixel of a pair is in the high nibble: byte 0xA3 gives 10 for even
                    // x and 3 for odd x.
                    const unsigned i = (row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F;
                    bgra = i < palette.size() ? palette[i] : 0;
                    break;
                }
                case 1: {
                    // The leftmost pixel is the highest bit, so x = 10 reads bit 5 of byte 1.
                    const unsigned i = (row[x / 8] >> (7 - x % 8)) & 1;
                    bgra = i < palette.size() ? palette[i] : 0;
                    break;
                }
            }
            px[0] = bgra & 0xFF; px[1] = (bgra >> 8) & 0xFF; px[2] = (bgra >> 16) & 0xFF;
        }
    }
    at += stride * h;

    // The mask has one bit a pixel whatever the colour depth, again padded to 4 bytes: 48 pixels
    // take 8 bytes a row.
    const size_t mask_stride = (w + 31) / 32 * 4;
    if (at + mask_stride * h <= data.size()) {
        IconPixels mask;
        mask.width = width;
        mask.height = height;
        mask.bytes.assign(w * h * 4, 0);
        for (size_t y = 0; y < h; ++y) {
            const auto* row = reinterpret_cast<const uint8_t*>(data.data() + at + (h - 1 - y) * mask_stride);
            for (size_t x = 0; x < w; ++x) {
                const uint8_t v = ((row[x / 8] >> (7 - x % 8)) & 1) ? 0xFF : 0x00;
                uint8_t* px = mask.bytes.data() + (y * w + x) * 4;
                px[0] = px[1] = px[2] = v;
            }
        }
        out.mask = std::move(mask);
    }
    return out;
}

}  // namespace

std::optional<IconBitmaps> decode_icon_image(std::string_view data) {
    if (data.starts_with(kPngSignature)) return decode_png(data);
    return decode_dib(data);
}

IconPixels to_rgba(const IconBitmaps& bitmaps) {
    IconPixels out = bitmaps.color;
    const size_t n = out.bytes.size() / 4;
    bool any_alpha = false;
    for (size_t i = 0; i < n; ++i) {
        // Works on the copy, so the caller's bitmaps stay BGRA. The same pass looks for a nonzero
        // alpha, which decides whether the mask is consulted.
        std::swap(out.bytes[i * 4], out.bytes[i * 4 + 2]);
        any_alpha = any_alpha || out.bytes[i * 4 + 3] != 0;
    }
    if (any_alpha) return out;
    if (const auto& mask = bitmaps.mask; mask && mask->width == out.width && mask->height == out.height) {
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* m = mask->bytes.data() + i * 4;
            const bool black = m[0] == 0 && m[1] == 0 && m[2] == 0;
            out.bytes[i * 4 + 3] = black ? 0xFF : 0x00;
            any_alpha = any_alpha || black;
        }
    }
    if (!any_alpha)
        for (size_t i = 0; i < n; ++i) out.bytes[i * 4 + 3] = 0xFF;
    return out;
}

IconPixels fit_within(const IconPixels& rgba, int side) {
    if (side <= 0 || (rgba.width <= side && rgba.height <= side)) return rgba;
    const int big = std::max(rgba.width, rgba.height);
    IconPixels out;
    // The longer side becomes side and the other follows, rounded down: 256 x 100 within 32 gives
    // 32 x 12. The minimum of 1 keeps a very thin image from vanishing.
    out.width = std::max(1, static_cast<int>(static_cast<int64_t>(rgba.width) * side / big));
    out.height = std::max(1, static_cast<int>(static_cast<int64_t>(rgba.height) * side / big));
    out.bytes.assign(static_cast<size_t>(out.width) * out.height * 4, 0);
    // The half-open source range averaged into output pixel i. From 48 to 32, pixel 0 covers [0,
    // 1) and pixel 1 covers [1, 3); neighbouring ranges meet without gaps.
    const auto span = [](int i, int from, int to) {
        const int a = static_cast<int>(static_cast<int64_t>(i) * from / to);
        const int b = static_cast<int>(static_cast<int64_t>(i + 1) * from / to);
        return std::pair{a, std::max(a + 1, b)};
    };
    for (int y = 0; y < out.height; ++y) {
        const auto [y0, y1] = span(y, rgba.height, out.height);
        for (int x = 0; x < out.width; ++x) {
            const auto [x0, x1] = span(x, rgba.width, out.width);
            uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx) {
                    const uint8_t* p = rgba.bytes.data() + (static_cast<size_t>(sy) * rgba.width + sx) * 4;
                    r += uint64_t{p[0]} * p[3];
                    g += uint64_t{p[1]} * p[3];
                    b += uint64_t{p[2]} * p[3];
                    a += p[3];
                    ++n;
                }
            uint8_t* q = out.bytes.data() + (static_cast<size_t>(y) * out.width + x) * 4;
            // With no alpha in the block there is no weight to divide by, and the colour stays
            // zero. One opaque red pixel among three transparent ones keeps red 255 and gets alpha
            // (255 + 2) / 4 = 64.
            if (a != 0) {
                q[0] = static_cast<uint8_t>((r + a / 2) / a);
                q[1] = static_cast<uint8_t>((g + a / 2) / a);
                q[2] = static_cast<uint8_t>((b + a / 2) / a);
            }
            q[3] = static_cast<uint8_t>((a + n / 2) / n);
        }
    }
    return out;
}

std::optional<std::string> encode_png_rgba(const IconPixels& rgba) {
    // libpng receives only a pointer to the pixels, so their byte count has to match the
    // dimensions before it reads them.
    if (rgba.width <= 0 || rgba.height <= 0 ||
        rgba.bytes.size() != static_cast<size_t>(rgba.width) * static_cast<size_t>(rgba.height) * 4)
        return std::nullopt;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(rgba.width);
    image.height = static_cast<png_uint_32>(rgba.height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The null buffer makes this a sizing pass that only fills in size; the second call writes
    // into a string of that length.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.bytes.data(), 0, nullptr) || size == 0)
        return std::nullopt;
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.bytes.data(), 0, nullptr))
        return std::nullopt;
    out.resize(size);
    return out;
}

}  // namespace kibrax::icons
