// Members handed over already deflated: written as they are, in the same
// ZIP64 form as the others, and read back whole by every reader.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "archive/zip_reader.h"
#include "archive/zip_writer.h"
#include "platform/fs.h"
#include "support/test_machine.h"
#include "support/zip_check.h"
#include "util/digest.h"

namespace kibrax::archive {
namespace {

// Builds ZIP members from data whose digest, and for one kind whose deflate stream, is made before
// the writer sees it, then checks the archive from both sides. deflated() turns plain bytes into a
// Precompressed value; producers returning it, or a Digested one, are queued on a ZipWriter, and
// finish() settles the archive or passes on a producer's error. After that the writer's results,
// an outside check and ZipReader are compared with the same plain bytes. Level decides what is
// accepted: add_precompressed refuses level 0, while add_digested refuses the default options and
// takes level 0.
Precompressed deflated(const std::string& bytes) {
    // Room for the worst case lets one Z_FINISH call end the stream; with too little, deflate
    // would return Z_OK and wait for more output space.
    std::string out(compressBound(uLong(bytes.size())) + 64, '\0');
    z_stream z{};
    // Negative window bits give a raw deflate stream with a 32 KiB window and no zlib header or
    // trailer, the form a ZIP member holds.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    // ZIP records the CRC of the uncompressed data, so checksum, size and SHA-256 come from bytes,
    // not from out.
    uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
    return {out, bytes.size(), crc, sha256_bytes_hex(bytes)};
}

TEST(Precompressed, IsWrittenAsItIsAndReadsBackWhole) {
    const kibrax::testing::TempFolder temp("kibrax-precompressed");
    const std::string dir = temp.path();
    std::string big(3 * 1024 * 1024 + 5, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 31) ^ (i >> 11));
    std::vector<WriteProgress> seen;
    WriterOptions options;
    options.progress = [&](const WriteProgress& p) { seen.push_back(p); };
    auto w = ZipWriter::create(dir + "/out.zip", options);
    ASSERT_TRUE(w.has_value());
    auto a = w->add_precompressed("data/a", [&]() -> Result<Precompressed> { return deflated(big); });
    auto e = w->add_precompressed("data/empty", []() -> Result<Precompressed> { return deflated(""); });
    ASSERT_TRUE(w->add_bytes("manifest.json", "{}").has_value());
    ASSERT_TRUE(w->finish().has_value());
    EXPECT_EQ(w->result(*a).bytes, big.size());
    EXPECT_EQ(w->result(*a).sha256, sha256_bytes_hex(big));
    EXPECT_TRUE(w->result(*e).done);
    ASSERT_FALSE(seen.empty());
    // Progress counts uncompressed bytes: 3145733 for data/a, 0 for data/empty and 2 for the
    // manifest make 3145735.
    EXPECT_EQ(seen.back().bytes_done, big.size() + 2);

    EXPECT_EQ(kibrax::testing::zip_outside_check(dir + "/out.zip", true).failure, "");
    auto r = ZipReader::open(dir + "/out.zip");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->read_all(*r->find("data/a"), 1 << 30).value(), big);
    EXPECT_EQ(r->read_all(*r->find("data/empty"), 10).value(), "");
}

TEST(Precompressed, AFailedProductionFailsTheArchiveAndLevelZeroIsRefused) {
    const kibrax::testing::TempFolder temp("kibrax-precompressed");
    const std::string dir = temp.path();
    auto w = ZipWriter::create(dir + "/out.zip");
    ASSERT_TRUE(w.has_value());
    MemberOptions stored;
    stored.level = 0;
    // This refusal comes from the add itself and does not spoil the writer: the next add is still
    // accepted, and finish() reports that one's error.
    EXPECT_FALSE(w->add_precompressed("x", [] { return Result<Precompressed>(Precompressed{}); }, stored).has_value());
    ASSERT_TRUE(w->add_precompressed("data/a", []() -> Result<Precompressed> { return fail("o bloco mudou"); })
                    .has_value());
    auto done = w->finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "o bloco mudou");
    EXPECT_FALSE(fs::exists(dir + "/out.zip"));
}

// Stored members whose digest the caller took from the bytes it hands over:
// written as they are, the digest handed back, a failure failing the archive.
TEST(Digested, IsStoredAsItIsWithTheCallersDigest) {
    const kibrax::testing::TempFolder temp("kibrax-digested");
    const std::string dir = temp.path();
    std::string big(3 * 1024 * 1024 + 5, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 31) ^ (i >> 11));
    MemberOptions stored;
    stored.level = 0;
    auto w = ZipWriter::create(dir + "/out.zip");
    ASSERT_TRUE(w.has_value());
    // Without level 0 the member would be compressed, so the default options are refused.
    EXPECT_FALSE(w->add_digested("x", [] { return Result<Digested>(Digested{}); }).has_value());
    auto a = w->add_digested("data/a", [&]() -> Result<Digested> { return Digested{big, sha256_bytes_hex(big)}; },
                             stored);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(w->add_bytes("manifest.json", "{}", stored).has_value());
    ASSERT_TRUE(w->finish().has_value());
    EXPECT_EQ(w->result(*a).bytes, big.size());
    EXPECT_EQ(w->result(*a).sha256, sha256_bytes_hex(big));
    EXPECT_EQ(kibrax::testing::zip_outside_check(dir + "/out.zip", false).failure, "");
    auto r = ZipReader::open(dir + "/out.zip");
    ASSERT_TRUE(r.has_value());
    // The refused x took no place, so data/a is entry 0; stored, its compressed size equals its
    // 3145733 plain bytes.
    EXPECT_EQ(r->entries()[0].compressed_size, big.size());
    EXPECT_EQ(r->read_all(*r->find("data/a"), 1 << 30).value(), big);

    auto f = ZipWriter::create(dir + "/bad.zip");
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->add_digested("data/a", []() -> Result<Digested> { return fail("o bloco mudou"); }, stored)
                    .has_value());
    auto done = f->finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "o bloco mudou");
    EXPECT_FALSE(fs::exists(dir + "/bad.zip"));
}

}  // namespace
}  // namespace kibrax::archive
