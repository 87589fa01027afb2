/*
 * Checks SHA-256 against known hex digests and shows that input fed in pieces gives the same
 * digest as one call.
 */
#include "util/digest.h"

#include <gtest/gtest.h>

namespace kibrax {
namespace {

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_bytes_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_bytes_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(h.finish_hex(), sha256_bytes_hex("abc"));
    // Starts the finished object afresh, without the earlier input.
    h.reset();
    EXPECT_EQ(h.finish_hex(), sha256_bytes_hex(""));
}

}  // namespace
}  // namespace kibrax
