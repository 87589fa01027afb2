// SHA-256, the one content digest of Kibrax, over bytes in memory, as 64
// lowercase hex characters. A file's digest is transfer/file_digest.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/hex.h"

namespace kibrax {

// Streaming SHA-256 over OpenSSL.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(const void* data, size_t len);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    std::array<uint8_t, 32> finish();  // the object may be reused after reset()
    std::string finish_hex();
    void reset();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string sha256_bytes_hex(std::string_view bytes);

}  // namespace kibrax
