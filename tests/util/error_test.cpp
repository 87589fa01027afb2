/*
 * Pins how an error picks up context on its way to the caller. One helper fails on zero and below,
 * a second wraps that failure with KX_TRY_CTX, and a third hands it on unchanged with KX_TRY. The
 * last test covers errors made from an OS code.
 */
#include "util/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kibrax {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return fail("valor inválido: {}", v);
    return v;
}

Result<int> doubled(int v) {
    int x = KX_TRY_CTX(parse_positive(v), "lendo {}", v);
    return x * 2;
}

Status check(int v) {
    KX_TRY(parse_positive(v));
    return {};
}

TEST(Error, ContextWrapsCauseAndUserSeesOutermost) {
    auto r = doubled(-1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "lendo -1");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), "valor inválido: -1");
    EXPECT_EQ(r.error().chain(), "lendo -1: valor inválido: -1");
    EXPECT_EQ(doubled(4).value(), 8);
}

TEST(Error, TryWorksOnVoidResults) {
    EXPECT_TRUE(check(3).has_value());
    EXPECT_EQ(check(0).error().message(), "valor inválido: 0");
}

TEST(Error, OsErrorCarriesCodeAndText) {
    Error e = Error::os(ENOENT, "abrir C:\\x");
    EXPECT_EQ(e.message(), "abrir C:\\x");
    EXPECT_EQ(e.cause()->message(), "No such file or directory (os error 2)");
    // The code can be read from the outer error although its text sits in the cause.
    EXPECT_EQ(e.os_code(), ENOENT);
    EXPECT_EQ(Error("plain").os_code(), 0);
}

}  // namespace
}  // namespace kibrax
