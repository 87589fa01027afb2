// The order drives list folder entries in.
#include "platform/listing_order.h"

#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/winpath.h"

namespace kibrax::fs::detail {

namespace {

// The next code point of UTF-8 text (a stray byte stands for itself).
char32_t next(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + size_t(len) > s.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (int k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + size_t(k)]);
        if ((cc & 0xC0) != 0x80) {
            len = 1;
            cp = c;
            break;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += size_t(len);
    return cp;
}

// The upper case NTFS's table gives the letters of ASCII and Latin-1.
char32_t upcase(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - 32;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
    if (c == 0xFF) return 0x178;
    return c;
}

}  // namespace

bool ntfs_less(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t x = upcase(next(a, i));
        char32_t y = upcase(next(b, j));
        if (x != y) return x < y;
    }
    if (i < a.size() || j < b.size()) return j < b.size();
    return a < b;  // names equal but for case (possible on the host): a fixed order
}

bool lists_sorted(const std::string& host_folder) {
    std::string win = windows_path(host_folder);
    auto letter = winpath::drive_letter(win);
    if (!letter.has_value()) return false;
    const platform::DriveSpec* d = platform::machine()->drive(*letter);
    if (d == nullptr) return false;
    return winpath::iequals_ascii(d->filesystem, "NTFS") || winpath::iequals_ascii(d->filesystem, "ReFS");
}

}  // namespace kibrax::fs::detail
