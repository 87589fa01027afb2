// Hexadecimal texts of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kibrax {

// Two lowercase digits a byte.
inline std::string to_hex(const uint8_t* data, size_t len) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (size_t i = 0; i < len; ++i) {
        // The high nibble goes first: byte 0x2F becomes "2f".
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0xF];
    }
    return out;
}
inline std::string to_hex(const std::vector<uint8_t>& data) { return to_hex(data.data(), data.size()); }

// The bytes of an even run of hexadecimal digits (either case); nothing otherwise.
inline std::optional<std::vector<uint8_t>> from_hex(std::string_view hex) {
    // An odd count would leave one digit without a partner. An empty text passes and gives an
    // empty vector, not nullopt.
    if (hex.size() % 2 != 0) return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        // Lies outside 0 to 15, so the caller can tell a bad character from the digit 0.
        return -1;
    };
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(hex[2 * i]);
        const int lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "2f", hi is 2 and lo is 15, and 2 << 4 | 15 is 47.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace kibrax
