// Icons read from program files: the image chosen, its pixels and their
// transparency, damaged and icon-less files.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "icons/icon_bitmap.h"
#include "icons/icon_resource.h"
#include "icons/icon_url.h"
#include "pe_writer.h"

namespace kibrax::icons {
namespace {

using testing::Dib;
using testing::IcoImage;
using testing::Rgba;

// Pixels lie row by row from the top, four bytes each. at() checks no bounds: an x past the right
// edge reads from the next row, so the tests compare the size or use coordinates known to fit.
struct Decoded {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    Rgba at(int x, int y) const {
        // The row is multiplied by the width, then by four bytes a pixel: in a 3x2 image, at(1, 1)
        // starts at byte (1 * 3 + 1) * 4 = 16.
        const size_t i = (static_cast<size_t>(y) * width + x) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
    }
};

// The PNG read back by libpng itself, as RGBA.
Decoded read_png(const std::string& png) {
    png_image image;
    // libpng's simplified API wants the struct zeroed and its version set before the first call;
    // it refuses the image otherwise.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    // The format is chosen after the header is read and before the buffer is sized, because
    // PNG_IMAGE_SIZE depends on it. A 32x32 image then needs 32 * 32 * 4 = 4096 bytes, whatever
    // format the PNG was stored in.
    image.format = PNG_FORMAT_RGBA;
    Decoded d;
    d.width = static_cast<int>(image.width);
    d.height = static_cast<int>(image.height);
    d.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows from the top, the layout that Decoded::at
    // expects.
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr));
    return d;
}

// The whole road from a file's bytes to the PNG's pixels.
std::optional<Decoded> icon_of(const std::string& file) {
    // No icon comes back as nullopt, but a PNG that libpng can't read fails the expectations in
    // read_png. The two outcomes stay apart, so a test for "no icon" can't pass on a broken PNG.
    auto png = icon_png_from(file);
    if (!png) return std::nullopt;
    return read_png(*png);
}

// Each set of images is packed both as a program file and as an .ico file, and both must give the
// same choice. Every image has a colour of its own, so the colour tells which one was taken.
TEST(IconImage, TheImageNearest32PixelsIsTaken) {
    const Rgba red{200, 0, 0, 255}, green{0, 200, 0, 255}, blue{0, 0, 200, 255};
    struct Case {
        const char* what;
        std::vector<IcoImage> images;
        int side;
        Rgba color;
    };
    // Nearness is the distance of the side from 32: 24 is 8 away and 48 is 16 away. The second
    // case lists the 48 first, so taking the first image would fail, as would preferring the
    // larger one.
    const std::vector<Case> cases = {
        {"exact 32 among 16 and 48", {{16, 16, 32, testing::solid_dib(16, red)},
                                      {32, 32, 32, testing::solid_dib(32, green)},
                                      {48, 48, 32, testing::solid_dib(48, blue)}}, 32, green},
        {"24 is nearer than 48", {{48, 48, 32, testing::solid_dib(48, blue)},
                                  {24, 24, 32, testing::solid_dib(24, red)}}, 24, red},
        {"only one image", {{16, 16, 32, testing::solid_dib(16, blue)}}, 16, blue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& file : {testing::exe_with_icons(c.images), testing::ico_file(c.images)}) {
            auto icon = icon_of(file);
            ASSERT_TRUE(icon.has_value());
            EXPECT_EQ(icon->width, c.side);
            EXPECT_EQ(icon->height, c.side);
            EXPECT_EQ(icon->at(0, 0), c.color);
            // The last pixel is checked along with the first, which catches a picture that is cut
            // short or filled in part.
            EXPECT_EQ(icon->at(c.side - 1, c.side - 1), c.color);
        }
    }
}

// Both images are exactly 32 pixels, so size can't decide. The 8-bit one comes first and draws
// every pixel with palette entry 1 (10, 20, 30), which makes a wrong choice visible in the colour.
TEST(IconImage, EqualDistanceGoesToTheDeeperColour) {
    Dib low;
    low.width = low.height = 32;
    low.bits = 8;
    low.palette = {{0, 0, 0, 0}, {10, 20, 30, 0}};
    low.index = [](int, int) { return 1u; };
    const auto icon = icon_of(testing::exe_with_icons(
        {{32, 32, 8, low.bytes()}, {32, 32, 32, testing::solid_dib(32, {1, 2, 3, 255})}}));
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->at(5, 5), (Rgba{1, 2, 3, 255}));
}

// Covers both the whole path from a file and fit_within on its own. The side of 256 also exercises
// the directory byte that holds 0 for 256, while the DIB header carries the real width.
TEST(IconImage, LargerImagesAreShownAt32Pixels) {
    // Left half opaque red, right half transparent white, at 64 and 48 px.
    for (int side : {64, 48, 256}) {
        SCOPED_TRACE(side);
        Dib d;
        d.width = d.height = side;
        d.color = [side](int x, int) {
            return x < side / 2 ? Rgba{255, 0, 0, 255} : Rgba{255, 255, 255, 0};
        };
        const auto icon = icon_of(testing::exe_with_icons({{side, side, 32, d.bytes()}}));
        ASSERT_TRUE(icon.has_value());
        EXPECT_EQ(icon->width, 32);
        EXPECT_EQ(icon->height, 32);
        EXPECT_EQ(icon->at(0, 0), (Rgba{255, 0, 0, 255}));
        // Column 15 is the last one wholly inside the red half at every size: it maps to source
        // columns 30 and 31 at 64 pixels, and to 22.5 up to 24 at 48. Any bleeding from the
        // transparent white half would change it.
        EXPECT_EQ(icon->at(15, 31), (Rgba{255, 0, 0, 255}));
        EXPECT_EQ(icon->at(31, 0).a, 0);
    }
    // Proportions are kept; a pixel mixing colour and transparency keeps its colour.
    IconPixels wide{64, 2, std::vector<uint8_t>(64 * 2 * 4, 0)};
    // The width is even, so stepping by two colours the even columns of both rows. The rest stays
    // zero, which is transparent black.
    for (size_t i = 0; i < 64 * 2; i += 2) {
        uint8_t* p = wide.bytes.data() + i * 4;
        p[1] = 200;  // green
        p[3] = 255;
    }
    // 64x2 is scaled by one half to 32x1, so each result pixel covers a 2x2 block with two green
    // and two transparent pixels.
    const IconPixels small = fit_within(wide, 32);
    EXPECT_EQ(small.width, 32);
    EXPECT_EQ(small.height, 1);
    // Colour is weighted by alpha. A plain mean of the block would give (200 + 200 + 0 + 0) / 4 =
    // 100 and darken the edge.
    EXPECT_EQ(small.bytes[1], 200);
    EXPECT_EQ(small.bytes[0], 0);
    // Alpha is the plain mean, 2 * 255 / 4 = 127.5, rounded up.
    EXPECT_EQ(small.bytes[3], 128);
    const IconPixels tiny{16, 16, std::vector<uint8_t>(16 * 16 * 4, 7)};
    // An image already within the limit comes back byte for byte; it is not enlarged.
    EXPECT_EQ(fit_within(tiny, 32).bytes, tiny.bytes);
}

TEST(IconImage, PixelsKeepTheirRowsAndChannels) {
    // Every pixel different, so a flipped row, a swapped channel or a
    // misplaced column shows.
    Dib d;
    d.width = 3;
    d.height = 2;
    d.color = [](int x, int y) {
        // Red tells the column, green the row, and alpha runs from 100 to 105 with no repeat. Blue
        // is fixed at 30, outside the red range of 10 to 12, so exchanging red and blue shows too.
        return Rgba{static_cast<uint8_t>(10 + x), static_cast<uint8_t>(20 + y), 30, static_cast<uint8_t>(100 + x + 3 * y)};
    };
    const auto icon = icon_of(testing::exe_with_icons({{3, 2, 32, d.bytes()}}));
    ASSERT_TRUE(icon.has_value());
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(icon->at(x, y), d.color(x, y)) << x << "," << y;
}

TEST(IconImage, PaletteImagesOfEveryDepth) {
    const std::vector<Rgba> palette = {{0, 0, 0, 0},    {255, 0, 0, 0}, {0, 255, 0, 0},  {0, 0, 255, 0},
                                       {9, 9, 9, 0},    {1, 2, 3, 0},   {4, 5, 6, 0},    {7, 8, 9, 0},
                                       {10, 11, 12, 0}, {13, 14, 15, 0}, {16, 17, 18, 0}, {19, 20, 21, 0},
                                       {22, 23, 24, 0}, {25, 26, 27, 0}, {28, 29, 30, 0}, {31, 32, 33, 0}};
    for (int bits : {1, 4, 8}) {
        SCOPED_TRACE(bits);
        // Gives 2 colours for 1 bit and 16 for both 4 and 8 bits. The 8-bit image therefore has a
        // palette shorter than 256 entries, and the reader has to respect the count in the header
        // to find the pixels.
        const uint32_t colors = 1u << std::min(bits, 4);
        Dib d;
        // Nine pixels take 2 bytes at 1 bit, 5 at 4 bits and 9 at 8 bits, padded to rows of 4, 8
        // and 12 bytes.
        d.width = 9;  // not a multiple of 8, so row padding matters
        d.height = 3;
        d.bits = bits;
        d.palette.assign(palette.begin(), palette.begin() + colors);
        // The index moves on by one with each column and each row, so neighbouring pixels differ
        // in both directions.
        d.index = [colors](int x, int y) { return static_cast<uint32_t>(x + y) % colors; };
        const auto icon = icon_of(testing::exe_with_icons({{9, 3, bits, d.bytes()}}));
        ASSERT_TRUE(icon.has_value());
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 9; ++x) {
                Rgba want = d.palette[d.index(x, y)];
                want.a = 255;  // no alpha anywhere and an all-opaque mask
                EXPECT_EQ(icon->at(x, y), want) << x << "," << y;
            }
    }
}

// The corner pixel has alpha 0 in every case, and its expected value differs from the others only
// where alpha or the mask is meant to count. An alpha channel that is zero everywhere is treated
// as absent, and a mask that hides everything is ignored.
TEST(IconImage, TransparencyComesFromAlphaThenMask) {
    const auto corner = [](int x, int y) { return x == 0 && y == 0; };
    struct Case {
        const char* what;
        int bits;
        uint8_t alpha;            // of every pixel but the corner
        bool mask;
        std::function<bool(int, int)> transparent;
        uint8_t corner_alpha, other_alpha;
    };
    const std::vector<Case> cases = {
        {"alpha present: used as is, mask ignored", 32, 77, true, [](int, int) { return true; }, 0, 77},
        {"no alpha: mask decides", 32, 0, true, corner, 0, 255},
        {"24 bits: mask decides", 24, 0, true, corner, 0, 255},
        {"mask all transparent: opaque", 32, 0, true, [](int, int) { return true; }, 255, 255},
        {"no mask in the data: opaque", 32, 0, false, corner, 255, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Dib d;
        d.width = d.height = 4;
        d.bits = c.bits;
        const uint8_t alpha = c.alpha;
        // For 24 bits the alpha given here is dropped by Dib::bytes(), so that case rests on the
        // mask alone.
        d.color = [alpha, corner](int x, int y) {
            return Rgba{50, 60, 70, corner(x, y) ? uint8_t{0} : alpha};
        };
        d.transparent = c.transparent;
        d.with_mask = c.mask;
        const auto icon = icon_of(testing::exe_with_icons({{4, 4, c.bits, d.bytes()}}));
        ASSERT_TRUE(icon.has_value());
        EXPECT_EQ(icon->at(0, 0).a, c.corner_alpha);
        EXPECT_EQ(icon->at(3, 2).a, c.other_alpha);
        // The colour must survive whichever source the transparency came from.
        EXPECT_EQ(icon->at(3, 2).r, 50);
    }
}

// The directory says 256x256 while the embedded PNG is 2x2, so a width of 2 shows that the size is
// taken from the PNG itself. Pixel (0, 1) is fully transparent and still keeps its blue.
TEST(IconImage, PngImagesInsideTheResource) {
    IconPixels rgba{2, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 255}};
    const auto png = encode_png_rgba(rgba);
    ASSERT_TRUE(png.has_value());
    for (const std::string& file : {testing::exe_with_icons({{256, 256, 32, *png}}),
                                    testing::ico_file({{256, 256, 32, *png}})}) {
        const auto icon = icon_of(file);
        ASSERT_TRUE(icon.has_value());
        EXPECT_EQ(icon->width, 2);
        EXPECT_EQ(icon->at(1, 0), (Rgba{0, 255, 0, 128}));
        EXPECT_EQ(icon->at(0, 1), (Rgba{0, 0, 255, 0}));
    }
}

// PE32 has a shorter optional header, which moves the data directories. The ids 7 and 101 also
// show that the image is found through the id in the group, not by assuming that numbering starts
// at 1.
TEST(IconImage, Pe32ImagesToo) {
    testing::Resources res;
    const std::string dib = testing::solid_dib(32, {1, 2, 3, 255});
    res[testing::kRtIcon].push_back({7, dib});
    res[testing::kRtGroupIcon].push_back({101, testing::group_icon({{32, 32, 32, 7, dib.size()}})});
    const auto icon = icon_of(testing::pe_file(res, /*pe32plus=*/false));
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->at(0, 0), (Rgba{1, 2, 3, 255}));
}

// Group 5 points to icon 2 and group 9 to icon 1. Taking the first icon resource instead of
// following the first group would give colour 1.
TEST(IconImage, FirstGroupOfSeveralIsTheProgramsIcon) {
    testing::Resources res;
    const std::string a = testing::solid_dib(32, {1, 1, 1, 255}), b = testing::solid_dib(32, {2, 2, 2, 255});
    res[testing::kRtIcon] = {{1, a}, {2, b}};
    res[testing::kRtGroupIcon] = {{5, testing::group_icon({{32, 32, 32, 2, b.size()}})},
                                  {9, testing::group_icon({{32, 32, 32, 1, a.size()}})}};
    const auto icon = icon_of(testing::pe_file(res));
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->at(0, 0), (Rgba{2, 2, 2, 255}));
}

TEST(IconImage, FilesWithoutAUsableIconGiveNone) {
    const std::string good = testing::exe_with_icons({{32, 32, 32, testing::solid_dib(32, {1, 2, 3, 255})}});
    testing::Resources group_without_image;
    // The group promises an image with id 9 and 100 bytes, but no icon resource exists at all.
    group_without_image[testing::kRtGroupIcon].push_back({1, testing::group_icon({{32, 32, 32, 9, 100}})});
    testing::Resources other_resources;
    other_resources[16].push_back({1, std::string(64, 'v')});  // a version resource only

    struct Case {
        const char* what;
        std::string file;
    };
    // The cuts added below end in different structures: 0x40 just after the DOS header, 0x90
    // inside the COFF header, 0x200 after the section table but before its data, and 0x410 after
    // 16 bytes of the resource section. The last one drops a single byte, half of the image id at
    // the end of the group.
    std::vector<Case> cases = {
        {"empty file", ""},
        {"text file", "#!/bin/sh\necho hi\n"},
        {"no resource directory", testing::pe_file({})},
        {"resources without icons", testing::pe_file(other_resources)},
        {"group names a missing image", testing::pe_file(group_without_image)},
        {"not MZ", std::string("ZM") + good.substr(2)},
        {"ico with no images", testing::ico_file({})},
    };
    // Cut short anywhere: never a crash, never a read past the end.
    for (size_t cut : {size_t{1}, size_t{0x40}, size_t{0x90}, size_t{0x200}, size_t{0x410}, good.size() - 1})
        cases.push_back({"truncated", good.substr(0, cut)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(icon_of(c.file).has_value());
    }
}

TEST(IconImage, CorruptedFilesNeverReadOutOfBounds) {
    // Bytes of a good file changed at random places: the answer may be an
    // icon or none, never a crash or a read outside the file (run under the
    // sanitizers to see the latter).
    const std::string good = testing::exe_with_icons({{16, 16, 8, [] {
                                                           Dib d;
                                                           d.width = d.height = 16;
                                                           d.bits = 8;
                                                           d.palette = {{1, 2, 3, 0}, {4, 5, 6, 0}};
                                                           d.index = [](int x, int) { return uint32_t(x % 2); };
                                                           return d.bytes();
                                                       }()},
                                                      {32, 32, 32, testing::solid_dib(32, {1, 2, 3, 255})}});
    // A fixed seed makes every run change the same bytes, so a failing round can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 2000; ++round) {
        std::string file = good;
        const int flips = 1 + static_cast<int>(next() % 4);
        // The right side of an assignment is evaluated first, so the new byte is drawn before its
        // position. It may equal the old byte, which leaves that place as it was.
        for (int i = 0; i < flips; ++i) file[next() % file.size()] = static_cast<char>(next() >> 16);
        auto png = icon_png_from(file);
        if (!png) continue;
        const Decoded d = read_png(*png);
        // When an icon does come out, it must still be a readable PNG of 1 to 32 pixels a side,
        // however the sizes in the file were damaged.
        EXPECT_TRUE(d.width >= 1 && d.width <= 32 && d.height >= 1 && d.height <= 32) << round;
    }
}

TEST(IconImage, DamagedDibsAreRefused) {
    const std::string dib = testing::solid_dib(4, {1, 2, 3, 255});
    // Overwrites one 32-bit field in a copy of a good DIB: offset 0 is the header size, 4 the
    // width, 8 the doubled height, and 14 the bit count together with the low half of the
    // compression field.
    auto with = [&](size_t at, uint32_t v) {
        std::string d = dib;
        testing::put32(d, at, v);
        return d;
    };
    // 0x80000000 is a negative width when read as signed. The cut at 50 bytes leaves the 40-byte
    // header and 10 of the 64 pixel bytes, and 7 is not a bit depth that a DIB can have.
    for (const std::string& d : {with(4, 0), with(8, 0), with(4, 5000), with(4, 0x80000000u),
                                 with(0, 1000), dib.substr(0, 50), with(14, 7)}) {
        EXPECT_FALSE(decode_icon_image(d).has_value());
    }
}

}  // namespace
}  // namespace kibrax::icons
