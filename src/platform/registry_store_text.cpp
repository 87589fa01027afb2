// UTF-8 <-> UTF-16LE for registry strings, and the case folding of key and
// value names.
#include "platform/registry_store.h"

#include "util/utf8.h"

namespace kibrax::platform::reg {

using detail::next_code_point;

namespace {

// Converts registry strings between UTF-8 and little-endian UTF-16, and folds names to a form that
// can be compared without regard to case. The UTF-8 side shares one decoder, next_code_point, so
// malformed bytes are treated alike when text is cleaned, encoded or folded. The UTF-16 side pairs
// surrogates itself in utf16le_text, which sz_text calls before trimming terminators. Nothing here
// keeps state or reports an error: bad input becomes U+FFFD.
constexpr char32_t kReplacement = 0xFFFD;

void put_utf16(std::vector<uint8_t>& out, char32_t c) {
    auto unit = [&out](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    if (c < 0x10000) {
        unit(c);
    } else {
        // U+1F600 leaves 0xF600, whose top ten bits give 0xD83D and low ten bits 0xDE00, stored as
        // the bytes 3D D8 00 DE.
        c -= 0x10000;
        unit(0xD800 + (c >> 10));
        unit(0xDC00 + (c & 0x3FF));
    }
}

}  // namespace

// The caller must pass i below s.size(). Each path advances i by at least one, so loops over it
// end; a malformed sequence costs only its first byte, so a valid character right after it is
// still decoded.
char32_t detail::next_code_point(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) { len = 2; c = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; c = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; c = b0 & 0x07; min = 0x10000; }
    else { ++i; return kReplacement; }
    if (i + len > s.size()) { ++i; return kReplacement; }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) { ++i; return kReplacement; }
        c = (c << 6) | (b & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) { ++i; return kReplacement; }
    i += len;
    return c;
}

std::string detail::lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t from = i;
        const char32_t c = next_code_point(bytes, i);
        if (c == kReplacement && i - from == 1)  // an invalid byte, not a real U+FFFD
            append_utf8(out, kReplacement);
        else
            out.append(bytes.substr(from, i - from));
    }
    return out;
}

std::vector<uint8_t> sz_bytes(std::string_view utf8) {
    std::vector<uint8_t> out;
    // One input byte yields at most two output bytes, so this also covers the two-byte terminator.
    out.reserve(utf8.size() * 2 + 2);
    for (size_t i = 0; i < utf8.size();) put_utf16(out, next_code_point(utf8, i));
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::string utf16le_text(const uint8_t* data, size_t size) {
    std::string out;
    out.reserve(size / 2);
    // An odd last byte is ignored.
    const size_t units = size / 2;
    for (size_t k = 0; k < units; ++k) {
        const uint32_t u = data[2 * k] | (static_cast<uint32_t>(data[2 * k + 1]) << 8);
        // A high surrogate without a low one after it is replaced alone, and the next unit is then
        // read on its own.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const uint32_t lo = data[2 * k + 2] | (static_cast<uint32_t>(data[2 * k + 3]) << 8);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++k;
                continue;
            }
        }
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : static_cast<char32_t>(u));
    }
    return out;
}

std::string sz_text(const std::vector<uint8_t>& data) {
    // NULs inside the text stay; only those at the end go.
    std::string text = utf16le_text(data.data(), data.size());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// Windows compares registry names by upper-casing each UTF-16 unit. We fold
// to lower case over the scripts a user's names are written in: ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic. Other letters compare exactly.
std::string detail::fold_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        char32_t c = next_code_point(name, i);
        if (c >= 'A' && c <= 'Z') c += 32;
        else if (c < 0x80) {}
        else if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) c += 32;
        else if (c >= 0x100 && c <= 0x17F) {
            // Pairs upper/lower, even/odd, except a stretch that runs odd/even.
            if (c == 0x178) { append_utf8(out, 0xFF); continue; }
            // 0x139 is upper case here and becomes 0x13A, while outside these ranges 0x100 becomes
            // 0x101.
            const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
            if (odd_upper ? (c % 2 == 1) : (c % 2 == 0 && c != 0x138)) c += 1;
        } else if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) c += 32;
        else if (c >= 0x410 && c <= 0x42F) c += 32;
        else if (c >= 0x400 && c <= 0x40F) c += 80;
        append_utf8(out, c);
    }
    return out;
}

std::string folded_name(std::string_view name) { return detail::fold_name(name); }

}  // namespace kibrax::platform::reg
