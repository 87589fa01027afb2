// Test fixtures: small PE images with icon resources, icon DIBs and .ico
// files, written byte by byte so that the reader is checked against an
// independent layout.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kibrax::icons::testing {

// Stores the low byte first, as PE, DIB and .ico files do: 0x8664 becomes 64 86. It overwrites in
// place, so b must already reach at + 2 bytes; add16 and add32 grow the string before they call
// the put functions.
inline void put16(std::string& b, size_t at, uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}
inline void put32(std::string& b, size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v & 0xFFFF));
    put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
inline void add16(std::string& b, uint16_t v) { b.resize(b.size() + 2); put16(b, b.size() - 2, v); }
inline void add32(std::string& b, uint32_t v) { b.resize(b.size() + 4); put32(b, b.size() - 4, v); }

// Palette entries use this type too, but their alpha is not written: Dib::bytes() puts a zero byte
// there.
struct Rgba {
    uint8_t r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

// An icon DIB: BITMAPINFOHEADER, palette (for 1, 4, 8 bits), XOR rows and
// AND rows, both bottom to top. color(x, y) gives a palette index for palette
// images, else the colour; transparent(x, y) sets the AND bit.
struct Dib {
    int width = 2, height = 2, bits = 32;
    // The number of entries goes into the header as well, so a palette may be shorter than the bit
    // depth allows.
    std::vector<Rgba> palette;
    // Must be set when bits is 1, 4 or 8, as color must be for 24 and 32; calling an empty
    // std::function throws.
    std::function<uint32_t(int, int)> index;      // palette images
    std::function<Rgba(int, int)> color;           // 24 and 32 bits
    std::function<bool(int, int)> transparent = [](int, int) { return false; };
    // When false, the AND rows are left out while the header still gives the doubled height, which
    // makes data that ends too early for its mask.
    bool with_mask = true;

    std::string bytes() const {
        std::string b;
        add32(b, 40);
        add32(b, static_cast<uint32_t>(width));
        // An icon's DIB states the height of the XOR and AND rows together, so 32 rows are written
        // as 64.
        add32(b, static_cast<uint32_t>(height * 2));
        add16(b, 1);
        add16(b, static_cast<uint16_t>(bits));
        // Six zero fields complete the header: 16 bytes so far plus 24 make the 40 announced in
        // its first field. The colour count at offset 32 is then filled in.
        for (int i = 0; i < 6; ++i) add32(b, 0);
        put32(b, 32, static_cast<uint32_t>(palette.size()));
        for (const auto& p : palette) {
            // Palette entries are stored as blue, green, red and a zero byte.
            b += static_cast<char>(p.b);
            b += static_cast<char>(p.g);
            b += static_cast<char>(p.r);
            b += '\0';
        }
        // Rows are rounded up to whole 32-bit units: 9 pixels of 4 bits are 36 bits, so 2 units or
        // 8 bytes.
        const size_t stride = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
        for (int y = height - 1; y >= 0; --y) {
            std::string row(stride, '\0');
            for (int x = 0; x < width; ++x) {
                if (bits == 32 || bits == 24) {
                    const Rgba c = color(x, y);
                    const size_t at = static_cast<size_t>(x) * (bits / 8);
                    row[at] = static_cast<char>(c.b);
                    row[at + 1] = static_cast<char>(c.g);
                    row[at + 2] = static_cast<char>(c.r);
                    if (bits == 32) row[at + 3] = static_cast<char>(c.a);
                } else {
                    const uint32_t i = index(x, y);
                    const size_t bit = static_cast<size_t>(x) * bits;
                    auto& byte = row[bit / 8];
                    // The leftmost pixel takes the highest bits of its byte: at 4 bits, x = 0 is
                    // shifted by 4 and x = 1 by 0. An index too large for the bit depth would
                    // spill into neighbouring pixels.
                    byte = static_cast<char>(static_cast<uint8_t>(byte) | (i << (8 - bits - bit % 8)));
                }
            }
            b += row;
        }
        if (with_mask) {
            // The mask has one bit for each pixel whatever the colour depth, and its own 32-bit
            // rounding: 32 pixels need 4 bytes a row, 33 need 8.
            const size_t mstride = (static_cast<size_t>(width) + 31) / 32 * 4;
            for (int y = height - 1; y >= 0; --y) {
                std::string row(mstride, '\0');
                for (int x = 0; x < width; ++x)
                    if (transparent(x, y)) row[x / 8] = static_cast<char>(static_cast<uint8_t>(row[x / 8]) | (0x80 >> (x % 8)));
                b += row;
            }
        }
        return b;
    }
};

// A solid 32-bit DIB of one colour, fully opaque.
inline std::string solid_dib(int side, Rgba c) {
    // The alpha of c is written as given. A side of 4 makes 40 header bytes, 64 pixel bytes and 16
    // mask bytes, 120 in all.
    Dib d;
    d.width = d.height = side;
    d.color = [c](int, int) { return c; };
    return d.bytes();
}

// id is the number of the icon resource that holds the image. Both it and bytes are written
// unchecked, so a test can name an image that doesn't exist.
struct GroupEntry {
    int width, height, bits;
    uint16_t id;
    size_t bytes;
};

// GRPICONDIR with its 14-byte entries.
inline std::string group_icon(const std::vector<GroupEntry>& entries) {
    std::string b;
    add16(b, 0);
    add16(b, 1);
    add16(b, static_cast<uint16_t>(entries.size()));
    for (const auto& e : entries) {
        // The size field is a single byte, and 256 is written as 0.
        b += static_cast<char>(e.width >= 256 ? 0 : e.width);
        b += static_cast<char>(e.height >= 256 ? 0 : e.height);
        b += '\0';
        b += '\0';
        add16(b, 1);
        add16(b, static_cast<uint16_t>(e.bits));
        add32(b, static_cast<uint32_t>(e.bytes));
        // A two-byte resource id stands where an .ico entry has a four-byte file offset, hence 14
        // bytes here against 16 there.
        add16(b, e.id);
    }
    return b;
}

// An .ico file of the given images (width, height, bits, data).
struct IcoImage {
    int width, height, bits;
    std::string data;
};
inline std::string ico_file(const std::vector<IcoImage>& images) {
    std::string b;
    add16(b, 0);
    add16(b, 1);
    add16(b, static_cast<uint16_t>(images.size()));
    // The data starts after the 6-byte header and all entries, so the first of two images is at 6
    // + 32 = 38. The data must be appended later in the same order as these offsets were counted.
    size_t offset = 6 + 16 * images.size();
    for (const auto& im : images) {
        b += static_cast<char>(im.width >= 256 ? 0 : im.width);
        b += static_cast<char>(im.height >= 256 ? 0 : im.height);
        b += '\0';
        b += '\0';
        add16(b, 1);
        add16(b, static_cast<uint16_t>(im.bits));
        add32(b, static_cast<uint32_t>(im.data.size()));
        add32(b, static_cast<uint32_t>(offset));
        offset += im.data.size();
    }
    for (const auto& im : images) b += im.data;
    return b;
}

// Resources by type id, then by resource id, each in language 0x409.
using Resources = std::map<uint32_t, std::vector<std::pair<uint32_t, std::string>>>;

// Resources is sorted by type, so icon images are laid out before the groups that refer to them.
inline constexpr uint32_t kRtIcon = 3, kRtGroupIcon = 14;

// The resource section of those resources, laid out as the linker does:
// directories, then data entries, then the data; RVAs from section_rva.
inline std::string resource_section(const Resources& res, uint32_t section_rva) {
    // Each directory is a 16-byte header followed by 8 bytes for each entry. The sizes are added
    // up first to fix every offset, and the string is filled afterwards.
    auto dir_size = [](size_t n) { return 16 + 8 * n; };
    size_t at = dir_size(res.size());
    std::vector<size_t> type_dirs, name_dirs;
    for (const auto& [type, list] : res) {
        type_dirs.push_back(at);
        at += dir_size(list.size());
    }
    for (const auto& [type, list] : res)
        for (size_t i = 0; i < list.size(); ++i) {
            name_dirs.push_back(at);
            // Every resource has a directory of its own with a single language entry, 24 bytes.
            at += dir_size(1);
        }
    const size_t entries_at = at;
    size_t leaves = name_dirs.size();
    at += 16 * leaves;
    std::vector<size_t> blobs;
    for (const auto& [type, list] : res)
        for (const auto& item : list) {
            // Data starts on a multiple of four: 0x4D is moved up to 0x50.
            at = (at + 3) & ~size_t{3};
            blobs.push_back(at);
            at += item.second.size();
        }
    std::string s(at, '\0');
    // Offset 14 holds the count of entries with a number for an id; the count of named entries
    // before it stays zero.
    auto dir = [&](size_t where, size_t ids) { put16(s, where + 14, static_cast<uint16_t>(ids)); };
    dir(0, res.size());
    size_t t = 0, leaf = 0;
    for (const auto& [type, list] : res) {
        put32(s, 16 + 8 * t, type);
        // The high bit marks an offset to a further directory. Without it, as in the language
        // entry below, the offset leads to a data entry. Both kinds count from the start of the
        // section.
        put32(s, 16 + 8 * t + 4, 0x80000000u | static_cast<uint32_t>(type_dirs[t]));
        dir(type_dirs[t], list.size());
        // leaf keeps running across the types while i starts again for each, so this loop must
        // visit the resources in the same order as the loops that filled name_dirs and blobs.
        for (size_t i = 0; i < list.size(); ++i, ++leaf) {
            const size_t e = type_dirs[t] + 16 + 8 * i;
            put32(s, e, list[i].first);
            put32(s, e + 4, 0x80000000u | static_cast<uint32_t>(name_dirs[leaf]));
            dir(name_dirs[leaf], 1);
            put32(s, name_dirs[leaf] + 16, 0x409);
            const size_t data_entry = entries_at + 16 * leaf;
            put32(s, name_dirs[leaf] + 20, static_cast<uint32_t>(data_entry));
            // Unlike the directory offsets, this is an address in the loaded image, so the
            // section's RVA is added.
            put32(s, data_entry, section_rva + static_cast<uint32_t>(blobs[leaf]));
            put32(s, data_entry + 4, static_cast<uint32_t>(list[i].second.size()));
            // Replaces exactly as many bytes as it inserts, so no later offset moves.
            s.replace(blobs[leaf], list[i].second.size(), list[i].second);
        }
        ++t;
    }
    return s;
}

// A PE32+ (or PE32) image with one .rsrc section holding res; no resources
// gives an image without a resource directory.
inline std::string pe_file(const Resources& res, bool pe32plus = true) {
    // The section is loaded at kRva and stored at kRaw, so a reader has to subtract 0xC00 from an
    // RVA to get the file offset.
    constexpr uint32_t kRva = 0x1000, kRaw = 0x400;
    const std::string rsrc = res.empty() ? std::string(16, '\0') : resource_section(res, kRva);
    // The fixed part is 112 bytes for PE32+ and 96 for PE32, followed by 16 data directories of 8
    // bytes each.
    const uint16_t opt_size = pe32plus ? 240 : 224;
    std::string b(kRaw, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3C, 0x80);
    // The length is given because the signature contains NUL bytes, at which a plain literal would
    // end.
    b.replace(0x80, 4, std::string("PE\0\0", 4));
    const size_t coff = 0x84;
    put16(b, coff, pe32plus ? 0x8664 : 0x14c);
    put16(b, coff + 2, 1);
    put16(b, coff + 16, opt_size);
    put16(b, coff + 18, 0x22);
    const size_t opt = coff + 20;
    put16(b, opt, pe32plus ? 0x20b : 0x10b);
    const size_t count_at = opt + (pe32plus ? 108 : 92);
    put32(b, count_at, 16);
    if (!res.empty()) {
        // The resource directory is the third, so its entry lies two times 8 bytes after the
        // first, which follows the 4-byte count.
        put32(b, count_at + 4 + 16, kRva);
        put32(b, count_at + 4 + 20, static_cast<uint32_t>(rsrc.size()));
    }
    // The section table begins right after the optional header: 0x98 + 240 = 0x188 for PE32+. Its
    // single 40-byte entry ends well before kRaw.
    const size_t sec = opt + opt_size;
    b.replace(sec, 5, ".rsrc");
    put32(b, sec + 8, static_cast<uint32_t>(rsrc.size()));
    put32(b, sec + 12, kRva);
    put32(b, sec + 16, static_cast<uint32_t>(rsrc.size()));
    put32(b, sec + 20, kRaw);
    return b + rsrc;
}

// A program file whose first icon group holds the given images (ids 1..n).
inline std::string exe_with_icons(const std::vector<IcoImage>& images) {
    Resources res;
    std::vector<GroupEntry> entries;
    uint16_t id = 1;
    for (const auto& im : images) {
        res[kRtIcon].push_back({id, im.data});
        // The same id goes into the icon resource and into the group entry; that match is how the
        // reader gets from the group to the data.
        entries.push_back({im.width, im.height, im.bits, id, im.data.size()});
        ++id;
    }
    res[kRtGroupIcon].push_back({1, group_icon(entries)});
    return pe_file(res);
}

}  // namespace kibrax::icons::testing
