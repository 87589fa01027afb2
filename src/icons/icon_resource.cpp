/*
 * Locates the bytes of one icon image inside a PE file or an .ico file without decoding them.
 * Access goes through a caller-supplied reader, and a range it cannot deliver ends the search with
 * nothing. A PE file is searched twice: first for an icon group, whose entries describe the
 * available images, then for the image whose id the chosen entry names. An .ico file keeps the
 * same kind of list at its start, with file offsets in place of ids, so both routes share the
 * choice of size.
 */
#include "icons/icon_resource.h"

#include <cstdlib>
#include <vector>

namespace kibrax::icons {

namespace {

constexpr uint32_t kRtIcon = 3;
constexpr uint32_t kRtGroupIcon = 14;
constexpr uint32_t kMaxDirEntries = 4096;    // far more than any real resource table
// Image sizes come from the file itself, so they are held to 16 MiB before a read of that length
// is requested.
constexpr uint32_t kMaxImageBytes = 16u << 20;

// No bounds check here: callers first establish the length, usually by asking the reader for a
// fixed number of bytes.
uint16_t u16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t u32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(u16(b, at)) | (static_cast<uint32_t>(u16(b, at + 2)) << 16);
}

struct Section {
    uint32_t va, vsize, raw_size, raw_ptr;
};

// A PE image opened far enough to read its resources by RVA.
class PeImage {
public:
    // Follows the headers in file order, since each one locates the next, and succeeds only when a
    // resource directory is declared. Afterwards res_rva_ is nonzero and sections_ holds what
    // read_rva needs.
    static std::optional<PeImage> open(const ReadAt& read) {
        auto dos = read(0, 64);
        if (!dos || dos->substr(0, 2) != "MZ") return std::nullopt;
        const uint32_t pe = u32(*dos, 0x3C);
        // Four signature bytes and the 20-byte COFF header, so the section count is at 6 and the
        // optional header's size at 20.
        auto coff = read(pe, 24);
        if (!coff || coff->substr(0, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;
        const uint16_t sections = u16(*coff, 6);
        const uint16_t opt_size = u16(*coff, 20);
        auto opt = read(uint64_t{pe} + 24, opt_size);
        if (!opt || opt_size < 2) return std::nullopt;
        const uint16_t magic = u16(*opt, 0);
        // Where the number of data directories is stored. The 64-bit layout has wider fields
        // before it, which moves it from 92 to 108; the resource entry then starts at 112 or 128.
        size_t count_at;
        if (magic == 0x10b) count_at = 92;
        else if (magic == 0x20b) count_at = 108;
        else return std::nullopt;
        if (opt_size < count_at + 4) return std::nullopt;
        const uint32_t dirs = u32(*opt, count_at);
        const size_t res_at = count_at + 4 + 2 * 8;  // the third data directory
        if (dirs < 3 || opt_size < res_at + 8) return std::nullopt;
        PeImage img(read);
        img.res_rva_ = u32(*opt, res_at);
        if (img.res_rva_ == 0 || u32(*opt, res_at + 4) == 0) return std::nullopt;
        // The section table begins right after the optional header, whose declared size must be
        // used because it varies. Each row takes 40 bytes.
        auto table = read(uint64_t{pe} + 24 + opt_size, size_t{sections} * 40);
        if (!table) return std::nullopt;
        for (size_t i = 0; i < sections; ++i) {
            const size_t s = i * 40;
            img.sections_.push_back({u32(*table, s + 12), u32(*table, s + 8), u32(*table, s + 16),
                                     u32(*table, s + 20)});
        }
        return img;
    }

    // Maps an address in the loaded image to a file offset. With va 0x1000 and raw_ptr 0x400, rva
    // 0x1010 reads from 0x410. The whole range must lie in one section; one that crosses into the
    // next gives nothing.
    std::optional<std::string> read_rva(uint64_t rva, size_t len) const {
        for (const auto& s : sections_) {
            const uint64_t span = std::max(s.vsize, s.raw_size);
            if (rva < s.va || rva + len > uint64_t{s.va} + span) continue;
            const uint64_t off = rva - s.va;
            if (off + len > s.raw_size) return std::nullopt;  // not stored in the file
            return read_(uint64_t{s.raw_ptr} + off, len);
        }
        return std::nullopt;
    }

    // The data of a resource: type, then the entry chosen by name (nothing:
    // the first), then the first language.
    std::optional<std::string> resource(uint32_t type, std::optional<uint32_t> id) const {
        auto types = subdir(0, type);
        if (!types) return std::nullopt;
        auto names = id ? subdir(*types, *id) : first_subdir(*types);
        if (!names) return std::nullopt;
        auto leaf = first_entry(*names);
        // At this third level the entry must point to data; a set high bit would mean yet another
        // directory.
        if (!leaf || (*leaf & 0x80000000u) != 0) return std::nullopt;
        // The 16-byte data entry lies at an offset from the resource section, but the address it
        // holds is relative to the image, so the last read does not add res_rva_.
        auto data = read_rva(uint64_t{res_rva_} + *leaf, 16);
        if (!data) return std::nullopt;
        const uint32_t size = u32(*data, 4);
        if (size == 0 || size > kMaxImageBytes) return std::nullopt;
        return read_rva(u32(*data, 0), size);
    }

private:
    explicit PeImage(ReadAt read) : read_(std::move(read)) {}

    // The entries of the directory at offset dir of the resource section.
    std::optional<std::string> entries(uint32_t dir, uint32_t& count) const {
        auto head = read_rva(uint64_t{res_rva_} + dir, 16);
        if (!head) return std::nullopt;
        // Named entries and numbered entries are counted separately but stored as one list of
        // 8-byte records. On success count is at least 1, which first_entry relies on.
        count = uint32_t{u16(*head, 12)} + u16(*head, 14);
        if (count == 0 || count > kMaxDirEntries) return std::nullopt;
        return read_rva(uint64_t{res_rva_} + dir + 16, size_t{count} * 8);
    }

    std::optional<uint32_t> subdir(uint32_t dir, uint32_t id) const {
        uint32_t count = 0;
        auto list = entries(dir, count);
        if (!list) return std::nullopt;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t name = u32(*list, i * 8);
            const uint32_t target = u32(*list, i * 8 + 4);
            // The high bit of the target marks a subdirectory. An entry with the right id that
            // points straight to data is passed over.
            if (name == id && (target & 0x80000000u) != 0) return child(dir, target);
        }
        return std::nullopt;
    }

    std::optional<uint32_t> first_subdir(uint32_t dir) const {
        auto target = first_entry(dir);
        if (!target || (*target & 0x80000000u) == 0) return std::nullopt;
        return child(dir, *target);
    }

    std::optional<uint32_t> first_entry(uint32_t dir) const {
        uint32_t count = 0;
        auto list = entries(dir, count);
        if (!list) return std::nullopt;
        // Bytes 4 to 7 of the first record are its target, returned with the high bit intact so
        // that callers can tell a directory from data.
        return u32(*list, 4);
    }

    // The walk has a fixed depth of three, so a crafted offset cannot loop.
    static std::optional<uint32_t> child(uint32_t, uint32_t target) { return target & 0x7FFFFFFFu; }

    ReadAt read_;
    uint32_t res_rva_ = 0;
    std::vector<Section> sections_;
};

struct Candidate {
    int size;
    int bits;
};

// The index of the entry nearest kIconSize px; a deeper colour wins a tie,
// then the first.
size_t choose(const std::vector<Candidate>& c) {
    size_t best = 0;
    for (size_t i = 1; i < c.size(); ++i) {
        const int d = std::abs(c[i].size - kIconSize), bd = std::abs(c[best].size - kIconSize);
        if (d < bd || (d == bd && c[i].bits > c[best].bits)) best = i;
    }
    return best;
}

Candidate candidate(std::string_view entry) {
    const int w = static_cast<uint8_t>(entry[0]) == 0 ? 256 : static_cast<uint8_t>(entry[0]);
    const int h = static_cast<uint8_t>(entry[1]) == 0 ? 256 : static_cast<uint8_t>(entry[1]);
    return {std::max(w, h), u16(entry, 6)};
}

std::optional<std::string> from_pe(const ReadAt& read) {
    auto pe = PeImage::open(read);
    if (!pe) return std::nullopt;
    auto group = pe->resource(kRtGroupIcon, std::nullopt);
    if (!group || group->size() < 6 || u16(*group, 0) != 0 || u16(*group, 2) != 1) return std::nullopt;
    // Limits the declared count to the entries really present: 34 bytes hold (34 - 6) / 14 = 2,
    // even if the header says 5.
    const size_t count = std::min<size_t>(u16(*group, 4), (group->size() - 6) / 14);
    if (count == 0) return std::nullopt;
    std::vector<Candidate> cands;
    for (size_t i = 0; i < count; ++i) cands.push_back(candidate(std::string_view(*group).substr(6 + i * 14, 14)));
    const size_t pick = choose(cands);
    const uint16_t id = u16(*group, 6 + pick * 14 + 12);
    // The group entry ends with a resource id, so the pixels need a second walk from the root of
    // the resource tree.
    return pe->resource(kRtIcon, id);
}

std::optional<std::string> from_ico(const ReadAt& read) {
    auto head = read(0, 6);
    if (!head || u16(*head, 0) != 0 || u16(*head, 2) != 1) return std::nullopt;
    const uint16_t count = u16(*head, 4);
    if (count == 0) return std::nullopt;
    // Unlike the group in a PE file, a directory shorter than its count is refused outright,
    // because the reader gives all of the range or nothing.
    auto dir = read(6, size_t{count} * 16);
    if (!dir) return std::nullopt;
    std::vector<Candidate> cands;
    for (size_t i = 0; i < count; ++i) cands.push_back(candidate(std::string_view(*dir).substr(i * 16, 16)));
    const size_t pick = choose(cands);
    const uint32_t size = u32(*dir, pick * 16 + 8);
    const uint32_t offset = u32(*dir, pick * 16 + 12);
    if (size == 0 || size > kMaxImageBytes) return std::nullopt;
    return read(offset, size);
}

}  // namespace

std::optional<std::string> find_icon_image(const ReadAt& read) {
    auto magic = read(0, 2);
    if (!magic) return std::nullopt;
    // A file starting with MZ is never retried as .ico, even when it turns out to have no icon.
    if (*magic == "MZ") return from_pe(read);
    return from_ico(read);
}

std::optional<std::string> find_icon_image(std::string_view file) {
    return find_icon_image([file](uint64_t offset, size_t len) -> std::optional<std::string> {
        // Testing offset first keeps the subtraction from wrapping, and comparing len with the
        // remainder avoids an overflowing offset + len.
        if (offset > file.size() || len > file.size() - offset) return std::nullopt;
        return std::string(file.substr(offset, len));
    });
}

}  // namespace kibrax::icons
