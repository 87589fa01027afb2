/*
 * Wraps OpenSSL's digest context as a streaming hash: construction prepares the context, update()
 * feeds it and finish() closes it. After finish(), reset() must come before new input.
 */
#include "util/digest.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace kibrax {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
    // OpenSSL accepts null here, so a failed allocation in the constructor is covered too.
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (impl_->ctx == nullptr) throw std::bad_alloc();
    reset();
}
// Defaulted here because destroying or moving impl_ needs the complete Impl, which the header only
// declares.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reset() {
    if (EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 init failed");
}

void Sha256::update(const void* data, size_t len) {
    if (len != 0) EVP_DigestUpdate(impl_->ctx, data, len);
}

std::array<uint8_t, 32> Sha256::finish() {
    std::array<uint8_t, 32> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(impl_->ctx, out.data(), &n);
    return out;
}

std::string Sha256::finish_hex() {
    const auto d = finish();
    return to_hex(d.data(), d.size());
}

std::string sha256_bytes_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish_hex();
}

}  // namespace kibrax
