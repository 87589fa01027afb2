// The primitives of the transfer protocol, from OpenSSL's libcrypto:
// the system random source, X25519, HKDF-SHA256 and ChaCha20-Poly1305, and
// the receiver's check that a file still holds what it read back (GMAC).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "util/error.h"

namespace kibrax::net {

using Key32 = std::array<uint8_t, 32>;

// Fills buf from the operating system's random source; a failure is a bug of
// the host (no entropy), so it aborts.
void random_bytes(void* buf, size_t len);
uint32_t random_u32();

struct X25519KeyPair {
    Key32 secret{};
    Key32 public_key{};
};
// A fresh ephemeral key pair.
X25519KeyPair x25519_generate();
// X25519(secret, peer); fails only when the library fails. The caller tests
// the all-zero result itself.
Result<Key32> x25519_shared(const Key32& secret, const Key32& peer_public);

// HKDF-SHA256 (RFC 5869), out_len bytes into out.
Status hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info,
                   uint8_t* out, size_t out_len);

// Wipes secrets that are no longer needed.
void wipe(void* buf, size_t len);

// ChaCha20-Poly1305 (RFC 8439) with one key, reused for many messages.
class Aead {
public:
    static constexpr size_t kTagLen = 16;
    explicit Aead(const Key32& key);
    ~Aead();
    Aead(Aead&&) noexcept;
    Aead& operator=(Aead&&) noexcept;

    // out receives len bytes of ciphertext followed by the 16-byte tag.
    Status seal(const uint8_t nonce[12], const uint8_t* aad, size_t aad_len,
                const uint8_t* in, size_t len, uint8_t* out);
    // in is ciphertext followed by its tag (len >= 16); out receives len - 16
    // bytes. Fails when the tag does not authenticate.
    Status open(const uint8_t nonce[12], const uint8_t* aad, size_t aad_len,
                const uint8_t* in, size_t len, uint8_t* out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A keyed check of a stream of bytes (GMAC: AES-128-GCM over associated data
// only), far cheaper than a digest: whoever does not hold the key cannot
// change the bytes and keep the tag. Tells whether bytes read twice are the
// same; the tag never leaves the process.
class Gmac {
public:
    using Key = std::array<uint8_t, 16>;
    using Iv = std::array<uint8_t, 12>;
    using Tag = std::array<uint8_t, 16>;
    Gmac();
    ~Gmac();
    Gmac(Gmac&&) noexcept;
    Gmac& operator=(Gmac&&) noexcept;

    void begin(const Key& key, const Iv& iv);
    void update(const void* data, size_t len);
    Tag finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kibrax::net
