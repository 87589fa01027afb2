// Bundles at the sizes users have: 70,000 files, and one file over 4 GiB
// (a sparse file, so the test costs time but no disk).
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "bundle/verify.h"
#include "bundle/writer.h"
#include "bundle_fixture.h"
#include "platform/fs.h"
#include "support/test_machine.h"
#include "support/zip_check.h"

namespace kibrax::bundle {
namespace {

using kibrax::testing::TestMachine;

// Both tests make real files on a test machine, pack them with build_bundle, then read the bundle
// back twice: through bundle_info, and through zip_outside_check on the host path. The first
// stresses the number of entries, since 70,000 is more than the 65,535 a plain zip's 16-bit count
// can hold; the second stresses the size of one entry.
TEST(BundleLarge, SeventyThousandFiles) {
    auto m = TestMachine::create();
    constexpr int kFolders = 70;
    constexpr int kPerFolder = 1000;
    for (int d = 0; d < kFolders; ++d) {
        const std::string dir = fmt::format("C:\\Many\\d{:02}", d);
        ASSERT_TRUE(fs::create_dirs(dir).has_value());
        // Written straight to the host folder: the platform layer's lookups
        // without letter case would make this setup the slowest part.
        const std::string host = m.host(dir);
        // The stream is a temporary, closed at the end of each pass, so handles don't pile up. The
        // text differs per file ("3 17" in d03\f0017.txt), so swapped contents can't go unnoticed.
        for (int f = 0; f < kPerFolder; ++f) std::ofstream(fmt::format("{}/f{:04}.txt", host, f)) << d << ' ' << f;
    }
    Bundle b = build_bundle(testing::plan_of({testing::app_of("Many", {TreeItem{"t", "C:\\Many", "x", {}}})}), "D:\\many.kbx")
                   .value();
    ASSERT_EQ(b.files.size(), size_t(kFolders * kPerFolder));
    // Zero-padded names sort in number order, so the last file is number 999 of folder 69.
    EXPECT_EQ(b.files.back().rel, "d69\\f0999.txt");
    BundleCheck check = bundle_info("D:\\many.kbx").value();
    EXPECT_EQ(check.checked, uint64_t(kFolders * kPerFolder));
    EXPECT_TRUE(check.mismatched.empty() && check.missing.empty());
    const auto outside = kibrax::testing::zip_outside_check(m.host("D:\\many.kbx"), true);
    EXPECT_EQ(outside.failure, "");
    // The archive holds one entry more than b.files lists: 70,001 names.
    EXPECT_EQ(outside.names.size(), size_t(kFolders * kPerFolder + 1));
}

TEST(BundleLarge, OneFileOverFourGiB) {
    auto m = TestMachine::create();
    // The cast keeps the shift from overflowing int. Cut to 32 bits, this size would be
    // 314,572,807, which the size check below would catch.
    const uint64_t size = (uint64_t(4) << 30) + 300 * 1024 * 1024 + 7;
    ASSERT_TRUE(fs::create_dirs("C:\\Big").has_value());
    {
        auto f = fs::File::open("C:\\Big\\disk.img", fs::File::Mode::CreateTruncate).value();
        ASSERT_TRUE(f.truncate(size).has_value());
        // Five bytes from the end, so the write stops exactly at size and the file doesn't grow.
        ASSERT_TRUE(f.seek(size - 5).has_value());
        ASSERT_TRUE(f.write_all("tail!", 5).has_value());
    }
    m.write("C:\\Big\\after.txt", "after the big one");
    Bundle b = build_bundle(testing::plan_of({testing::app_of("Big", {TreeItem{"t", "C:\\Big", "x", {}}})}), "D:\\big.kbx")
                   .value();
    ASSERT_EQ(b.files.size(), 2u);
    // Either order of the two files is accepted.
    const BundleFile& big = b.files[0].rel == "disk.img" ? b.files[0] : b.files[1];
    EXPECT_EQ(big.size, size);
    BundleCheck check = bundle_info("D:\\big.kbx").value();
    EXPECT_EQ(check.checked, 2u);
    EXPECT_TRUE(check.mismatched.empty() && check.missing.empty());
    EXPECT_EQ(kibrax::testing::zip_outside_check(m.host("D:\\big.kbx"), true).failure, "");
}

}  // namespace
}  // namespace kibrax::bundle
