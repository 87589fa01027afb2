// OpenSSL behind net/crypto.h.
#include "net/crypto.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace kibrax::net {

// RAND_priv_bytes takes an int count, so len must not exceed INT_MAX. The function returns only
// once the whole buffer is filled, so callers have nothing to check.
void random_bytes(void* buf, size_t len) {
    if (RAND_priv_bytes(static_cast<unsigned char*>(buf), static_cast<int>(len)) != 1) std::abort();
}

uint32_t random_u32() {
    uint32_t r;
    random_bytes(&r, sizeof r);
    return r;
}

// The compiler may drop a plain memset on a buffer that is not read again; OPENSSL_cleanse is made
// to survive that.
void wipe(void* buf, size_t len) { OPENSSL_cleanse(buf, len); }

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// Gives a null pointer when the library refuses; both callers test for it. Any 32 bytes will do as
// a secret, since X25519 clamps the scalar itself.
Pkey private_key(const Key32& secret) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
}

}  // namespace

X25519KeyPair x25519_generate() {
    X25519KeyPair kp;
    random_bytes(kp.secret.data(), kp.secret.size());
    Pkey key = private_key(kp.secret);
    // Goes in as the capacity of the buffer and comes back as the number of bytes written, hence
    // the test against 32 after the call.
    size_t len = kp.public_key.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), kp.public_key.data(), &len) != 1 || len != 32)
        std::abort();  // the library cannot do X25519 at all
    return kp;
}

Result<Key32> x25519_shared(const Key32& secret, const Key32& peer_public) {
    Pkey own = private_key(secret);
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    if (!own || !peer) return fail("X25519 indisponível");
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    Key32 out{};
    size_t len = out.size();
    // OpenSSL refuses an all-zero result itself; the caller reports that case
    // with its own text, so a refusal here reads as zeros.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return fail("X25519 indisponível");
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) out.fill(0);
    return out;
}

Status hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info,
                   uint8_t* out, size_t out_len) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) return fail("HKDF indisponível");
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can go at once and no
    // later return has to free it.
    EVP_KDF_free(kdf);
    if (ctx == nullptr) return fail("HKDF indisponível");
    // A writable array because the parameter builder takes a char*; the length 0 passed with it
    // tells OpenSSL to measure the string. The parameters only point at the caller's buffers,
    // which must stay alive until the derive call below.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    // HKDF can expand to at most 255 hash blocks, here 255 * 32 = 8160 bytes; a larger out_len
    // ends in the error below.
    int ok = EVP_KDF_derive(ctx, out, out_len, params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) return fail("HKDF falhou");
    return {};
}

// One context per direction, so sealing and opening can alternate without disturbing each other's
// state. Freeing a null context is harmless, which covers a constructor that got only one of them.
struct Aead::Impl {
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
    ~Impl() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }
};

Aead::Aead(const Key32& key) : impl_(std::make_unique<Impl>()) {
    impl_->enc = EVP_CIPHER_CTX_new();
    impl_->dec = EVP_CIPHER_CTX_new();
    // The key is set once; each message sets only its nonce.
    if (impl_->enc == nullptr || impl_->dec == nullptr ||
        EVP_EncryptInit_ex(impl_->enc, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(impl_->dec, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1)
        std::abort();
}
// Defaulted here and not in the header because unique_ptr needs the complete Impl to destroy it.
// After a move the source has a null impl_ and may only be assigned to or destroyed.
Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

// Setting only the nonce starts a new message under the key kept in the context. The caller must
// never repeat a nonce with the same key, and out needs len + 16 bytes: for len 100 the ciphertext
// fills 0..99 and the tag 100..115.
Status Aead::seal(const uint8_t nonce[12], const uint8_t* aad, size_t aad_len,
                  const uint8_t* in, size_t len, uint8_t* out) {
    EVP_CIPHER_CTX* c = impl_->enc;
    int n = 0;
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(c, nullptr, &n, aad, static_cast<int>(aad_len)) != 1)
        return fail("ChaCha20-Poly1305 falhou");
    // An empty message skips this step and still gets a tag, which then covers the associated data
    // alone.
    if (len > 0 && EVP_EncryptUpdate(c, out, &n, in, static_cast<int>(len)) != 1)
        return fail("ChaCha20-Poly1305 falhou");
    // The tag exists only after the final call. This cipher adds no padding, so that call writes
    // nothing and out + len is free for the tag.
    if (EVP_EncryptFinal_ex(c, out + len, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + len) != 1)
        return fail("ChaCha20-Poly1305 falhou");
    return {};
}

Status Aead::open(const uint8_t nonce[12], const uint8_t* aad, size_t aad_len,
                  const uint8_t* in, size_t len, uint8_t* out) {
    // Without this test the subtraction below would wrap: a len of 10 would give a huge body
    // instead of -6.
    if (len < kTagLen) return fail("quadro curto demais");
    size_t body = len - kTagLen;
    EVP_CIPHER_CTX* c = impl_->dec;
    int n = 0;
    uint8_t tag[kTagLen];
    // The control call takes a non-const pointer, so the tag is copied out of the const input.
    std::memcpy(tag, in + body, kTagLen);
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_DecryptUpdate(c, nullptr, &n, aad, static_cast<int>(aad_len)) != 1)
        return fail("ChaCha20-Poly1305 falhou");
    if (body > 0 && EVP_DecryptUpdate(c, out, &n, in, static_cast<int>(body)) != 1)
        return fail("ChaCha20-Poly1305 falhou");
    // The expected tag has to be set before the final call, which does the comparison. The
    // decrypted bytes are already in out by then, so on an error the caller must discard them.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) != 1 ||
        EVP_DecryptFinal_ex(c, out + body, &n) != 1)
        return fail("falha de autenticação");
    return {};
}

struct Gmac::Impl {
    EVP_CIPHER_CTX* ctx = nullptr;
    ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

Gmac::Gmac() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_CIPHER_CTX_new();
    if (impl_->ctx == nullptr) std::abort();
}
Gmac::~Gmac() = default;
Gmac::Gmac(Gmac&&) noexcept = default;
Gmac& Gmac::operator=(Gmac&&) noexcept = default;

// Failures of the library here are bugs of the host, as for the random source.
void Gmac::begin(const Key& key, const Iv& iv) {
    // Sets cipher, key and IV together, so each call starts a fresh stream and one object can
    // serve many. A key and IV pair must not be used for two different streams.
    if (EVP_EncryptInit_ex(impl_->ctx, EVP_aes_128_gcm(), nullptr, key.data(), iv.data()) != 1) std::abort();
}

void Gmac::update(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        // The library takes an int length, so large input goes in pieces of at most 1 GiB: 2.5 GiB
        // takes three rounds of 1, 1 and 0.5.
        const int n = static_cast<int>(std::min<size_t>(len, 1 << 30));
        int out = 0;
        // A null output marks the bytes as associated data: they enter the tag and nothing is
        // encrypted. Splitting the stream differently over calls does not change the tag.
        if (EVP_EncryptUpdate(impl_->ctx, nullptr, &out, p, n) != 1) std::abort();
        p += n;
        len -= static_cast<size_t>(n);
    }
}

// Ends the stream; begin() must come before the next update().
Gmac::Tag Gmac::finish() {
    Tag tag{};
    int out = 0;
    if (EVP_EncryptFinal_ex(impl_->ctx, nullptr, &out) != 1 ||
        EVP_CIPHER_CTX_ctrl(impl_->ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
        std::abort();
    return tag;
}

}  // namespace kibrax::net
