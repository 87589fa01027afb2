// The Windows product keys of this PC and the identifiers support may ask
// for, from four places in a fixed order, and their masked form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "passport/passport.h"
#include "util/error.h"

namespace kibrax::passport {

inline constexpr std::string_view kKeysFileName = "kibrax-chaves.txt";

struct ProductKeyEntry {
    std::string source;
    std::optional<std::string> value;  // in clear
    std::string note;
    bool operator==(const ProductKeyEntry&) const = default;
};

// The installation's key (always listed), the partial key the licensing
// service reports (when found), the firmware key (always listed) and the
// Product ID (when found). Never fails: a place that cannot be read has no value.
std::vector<ProductKeyEntry> product_keys();

// The key held in a DigitalProductId value: base 24 over bytes 52..66. When
// bit 3 of byte 66 is set (Windows 8 and later) the flag is cleared first and
// the leading digit gives where the letter N goes in the other 24. None when
// the value is shorter than 67 bytes or holds no key.
std::optional<std::string> decode_digital_product_id(std::span<const uint8_t> value);

std::optional<std::string> read_product_id();
std::optional<std::string> read_partial_product_key();
std::optional<std::string> read_oem_firmware_key();

// "XXXXX-XXXXX-XXXXX-XXXXX-" and the last five characters; "—" for a key of
// four characters or fewer.
std::string mask_product_key(std::string_view key);
std::vector<KeyLine> to_key_lines(std::vector<ProductKeyEntry> entries);

// The keys file, values in clear: written beside path and renamed over it,
// readable by its owner only. No folder is created. The error is the
// operating system's text alone.
Status write_keys_file(std::string_view path, const std::vector<ProductKeyEntry>& entries);
// The text write_keys_file writes.
std::string keys_file_text(const std::vector<ProductKeyEntry>& entries);

}  // namespace kibrax::passport
