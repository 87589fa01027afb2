/*
 * Checks a hive's base block before parsing; the checksum test calls the same function that
 * writers use, so the two agree.
 */
#include "platform/hive.h"

#include <cstring>

namespace kibrax::platform {
namespace {

// Builds the value by shifts, so host byte order doesn't matter. The caller must ensure at + 4
// bytes exist.
uint32_t le32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

constexpr size_t kChecksumAt = 0x1FC;

}  // namespace

uint32_t hive_base_block_checksum(std::string_view bytes) {
    uint32_t sum = 0;
    // Input shorter than 508 bytes is summed over its whole dwords only.
    for (size_t at = 0; at < kChecksumAt && at + 4 <= bytes.size(); at += 4) sum ^= le32(bytes, at);
    if (sum == 0xFFFFFFFFu) return 0xFFFFFFFEu;
    if (sum == 0) return 1;
    return sum;
}

Status check_hive_base_block(std::string_view bytes) {
    // Must come first: the reads below, up to offset 0x1FC, rely on this length.
    if (bytes.size() < kHiveBaseBlockSize) return fail("base block truncated");
    if (bytes.substr(0, 4) != "regf") return fail("no regf signature");
    if (le32(bytes, 4) != le32(bytes, 8)) return fail("sequence numbers differ: the hive was not closed cleanly");
    if (le32(bytes, 0x14) != 1) return fail("major version {} is not 1", le32(bytes, 0x14));
    if (le32(bytes, kChecksumAt) != hive_base_block_checksum(bytes)) return fail("base block checksum mismatch");
    return {};
}

}  // namespace kibrax::platform
