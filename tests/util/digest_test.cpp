#include "util/digest.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/faults.h"
#include "support/temp_folder.h"

namespace kibrax {
namespace {

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_bytes_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_bytes_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(h.finish_hex(), sha256_bytes_hex("abc"));
    h.reset();
    EXPECT_EQ(h.finish_hex(), sha256_bytes_hex(""));
}

class Sha256File : public ::testing::Test {
protected:
    void TearDown() override { platform::clear_faults(); }
    std::string put(const std::string& name, const std::string& bytes) {
        std::string p = dir_ + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    kibrax::testing::TempFolder temp_{"kibrax-digest"};
    std::string dir_ = temp_.path();
};

TEST_F(Sha256File, MatchesTheBytesAcrossBufferBoundaries) {
    EXPECT_EQ(sha256_file(put("empty", "")).value(), sha256_bytes_hex(""));
    std::string big((1 << 20) * 2 + 12345, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    EXPECT_EQ(sha256_file(put("big", big)).value(), sha256_bytes_hex(big));
}

TEST_F(Sha256File, FailsWithTheBareSystemError) {
    auto missing = sha256_file(dir_ + "/none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

    const std::string p = put("held", std::string(3 << 20, 'x'));
    platform::inject_fault(p, platform::FaultOp::Read, EIO, 1 << 20);
    auto broken = sha256_file(p);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().message(), "Input/output error (os error 5)");
}

}  // namespace
}  // namespace kibrax
