// Ill-formed UTF-8 replaced, one U+FFFD per maximal ill-formed subpart.
#include "transfer/lossy_utf8.h"

#include <cstdint>
#include <utility>

namespace kibrax::transfer {

namespace {

// The sequence starting at s[i]: its length and whether it is well formed
// (an ill-formed one covers the bytes that could still have begun a character).
std::pair<size_t, bool> scan(std::string_view s, size_t i) {
    uint8_t c = uint8_t(s[i]);
    if (c < 0x80) return {1, true};
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {1, false};
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {k, false};
        uint8_t x = uint8_t(s[i + k]);
        if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return {k, false};
    }
    return {need + 1, true};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        auto [n, ok] = scan(bytes, i);
        if (ok) out.append(bytes.substr(i, n));
        else out += "\xEF\xBF\xBD";
        i += n;
    }
    return out;
}

}  // namespace kibrax::transfer
