// The one file digest and the one "same bytes" answer, on real files.
#include "transfer/file_digest.h"

#include <atomic>
#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

#include "platform/faults.h"
#include "temp_tree.h"
#include "util/digest.h"

namespace kibrax::transfer {
namespace {

using kibrax::testing::pattern;
using kibrax::testing::TempTree;

// Sizes sit on the edges where chunked reading can go wrong: nothing at all, a single byte,
// exactly 1 MiB and one byte more, exactly one block, then two blocks with a three-byte tail. The
// expected value is the digest of the same bytes hashed in memory.
TEST(FileSha256, MatchesTheBytesAcrossBlockBoundaries) {
    TempTree t;
    for (size_t size : {size_t(0), size_t(1), size_t(1) << 20, (size_t(1) << 20) + 1, kBlockSize, 2 * kBlockSize + 3}) {
        const std::string bytes = pattern(size, 11);
        t.write("f.bin", bytes);
        // A Windows path, a host path, and the engine's form through its buffers.
        EXPECT_EQ(file_sha256(t.win("f.bin")).value(), sha256_bytes_hex(bytes)) << size;
        EXPECT_EQ(file_sha256(t.host("f.bin").string()).value(), sha256_bytes_hex(bytes)) << size;
        CopyBuffers buffers;
        // The last argument is the stop flag, here a fresh false one, so the read runs to its end.
        auto through = file_sha256(t.win("f.bin"), buffers.check(), kBlockSize, buffers.check_sha(), {});
        ASSERT_TRUE(through.has_value()) << size;
        // The result holds an optional inside it, so this comparison also fails if the read ended
        // as cancelled.
        EXPECT_EQ(*through, sha256_bytes_hex(bytes)) << size;
    }
}

TEST(FileSha256, FailsWithTheBareSystemError) {
    TempTree t;
    auto missing = file_sha256(t.win("none"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

    t.write("held", std::string(3 << 20, 'x'));
    // The fault is set under the host path while the read below uses the Windows path, so both
    // must lead to the same file.
    platform::inject_fault(t.host("held").string(), platform::FaultOp::Read, EIO, 1 << 20);
    auto broken = file_sha256(t.win("held"));
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().message(), "Input/output error (os error 5)");
}

// Past 250 bytes a Windows path is read through its verbatim form; a host
// path has none and is read as it is.
TEST(FileSha256, ReadsLongPaths) {
    TempTree t;
    // Folders of 40 characters are added until the whole path reaches 300, so the path is long
    // while each name stays short. The separator goes only between names, which keeps rel
    // relative.
    std::string rel;
    while (t.win(rel).size() < 300) rel += (rel.empty() ? "" : "\\") + std::string(40, 'd');
    const std::string bytes = pattern(5000, 3);
    t.write(rel + "\\f.bin", bytes);
    EXPECT_EQ(file_sha256(t.win(rel + "\\f.bin")).value(), sha256_bytes_hex(bytes));
    EXPECT_EQ(file_sha256(t.host(rel + "\\f.bin").string()).value(), sha256_bytes_hex(bytes));
}

// Being cancelled is not an error: the outer result has a value and the optional inside it is
// empty. The flag is set before the call, so the outcome does not depend on timing.
TEST(FileSha256, StopsWithNothingWhenCancelled) {
    TempTree t;
    t.write("f.bin", pattern(1000, 5));
    CopyBuffers buffers;
    const std::atomic<bool> stop{true};
    auto r = file_sha256(t.win("f.bin"), buffers.check(), kBlockSize, buffers.check_sha(), stop);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
}

TEST(SameContent, SameBytesOnly) {
    TempTree t;
    const std::string small = pattern(1000, 1);
    const std::string large = pattern(kBlockSize + 4096, 2);  // read side by side
    std::string small_other = small, large_other = large;
    // One flipped bit in the middle leaves the size equal, so only the content can tell the two
    // apart.
    small_other[500] ^= 1;
    // The last byte lies 4096 bytes past the first block, so a comparison that ended after one
    // block would miss it.
    large_other.back() ^= 1;
    t.write("small", small);
    t.write("small_same", small);
    t.write("small_other", small_other);
    t.write("small_longer", small + "x");
    t.write("large", large);
    t.write("large_same", large);
    t.write("large_other", large_other);
    t.write("empty", "");
    t.write("empty_too", "");
    // The longer file begins with the same 1000 bytes as small, and a missing file does not equal
    // even itself.
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"small", "small_same", true},   {"small", "small_other", false}, {"small", "small_longer", false},
        {"large", "large_same", true},   {"large", "large_other", false}, {"empty", "empty_too", true},
        {"small", "missing", false},     {"missing", "missing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_content(t.win(c.a), t.win(c.b)), c.same) << c.a << " " << c.b;

    // The engine's form hands back the digest both share.
    CopyBuffers buffers;
    const std::atomic<bool> never{false};
    ContentCheck check = same_content(t.win("large"), t.win("large_same"), large.size(), buffers, never);
    EXPECT_EQ(check.answer, Sameness::Same);
    EXPECT_EQ(check.digest, sha256_bytes_hex(large));
    EXPECT_EQ(same_content(t.win("large"), t.win("large_other"), large.size(), buffers, never).answer, Sameness::Differ);
    // The two files are identical, so only the flag can keep the answer from being Same.
    const std::atomic<bool> stop{true};
    EXPECT_EQ(same_content(t.win("large"), t.win("large_same"), large.size(), buffers, stop).answer,
              Sameness::Cancelled);
}

// Both files hold the same bytes, so a false answer can only come from the failed read of b.
TEST(SameContent, AnUnreadableFileIsNotTheSame) {
    TempTree t;
    const std::string bytes = pattern(3 << 20, 4);
    t.write("a", bytes);
    t.write("b", bytes);
    platform::inject_fault(t.host("b").string(), platform::FaultOp::Read, EIO, 1 << 20);
    EXPECT_FALSE(same_content(t.win("a"), t.win("b")));
}

}  // namespace
}  // namespace kibrax::transfer
