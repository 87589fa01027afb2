// The block pass: ranges, digests, the base match and the stop flag.
#include "image/volume_blocks.h"

#include <gtest/gtest.h>

#include "platform/faults.h"
#include "support/test_machine.h"
#include "util/digest.h"

namespace kibrax::image {
namespace {

using testing::TestMachine;
constexpr uint64_t MiB = 1048576;

// An owned copy of what the pass hands to its store callback, so the bytes can be compared after
// the pass has returned.
struct Stored {
    uint64_t index;
    std::string bytes;
};

// The second term shifts the sequence by one every 4096 bytes. It comes round again after 1 MiB,
// where i / 4096 reaches 256, so whole blocks of 1 MiB hold equal bytes and a test that depends on
// order has to look at the index.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 4096) & 0xff);
    return s;
}

// Runs one pass over a file, compressing, and appends to stored what the pass wants kept. It does
// not clear stored, so a caller that uses the vector twice must do so itself.
Result<std::vector<BlockEntry>> pass_over(const std::string& path, uint64_t range, const std::vector<BlockEntry>* base,
                                          std::vector<Stored>& stored, VolumeProgress& progress,
                                          StopToken stop = {}) {
    auto f = KX_TRY(fs::File::open(path, fs::File::Mode::Read));
    BlockPass pass;
    pass.block_size = MiB;
    pass.range = range;
    pass.compress = true;
    std::optional<BaseBlocks> blocks;
    if (base != nullptr) {
        // Rounds up so that a short last block has a place: 2.5 MiB gives 3, and exactly 4 MiB
        // gives 4. The pass gets a pointer to this local, which has to live until run_block_pass
        // returns.
        blocks.emplace((range + MiB - 1) / MiB);
        for (const auto& b : *base) blocks->add(b);
        pass.base = &*blocks;
    }
    pass.stop = stop;
    // Takes no lock, and the tests expect index order, so this relies on the blocks being handed
    // over one at a time even though they are read on several threads.
    pass.store = [&](const BlockEntry& e, std::string_view bytes) -> Status {
        stored.push_back({e.index, std::string(bytes)});
        return {};
    };
    return run_block_pass(f, pass, progress);
}

TEST(VolumeBlocks, CoversTheRangeAndStoresEveryBlockWithoutABase) {
    auto m = TestMachine::create();
    const std::string data = pattern(5 * MiB / 2);
    m.write("D:\\src.bin", data);
    std::vector<Stored> stored;
    VolumeProgress p;
    auto entries = pass_over("D:\\src.bin", data.size(), nullptr, stored, p);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    ASSERT_EQ(entries->size(), 3u);
    // 2.5 MiB in blocks of 1 MiB: two full blocks, then one that starts at 2 MiB and holds 524288
    // bytes.
    EXPECT_EQ((*entries)[2].offset, 2 * MiB);
    EXPECT_EQ((*entries)[2].bytes, MiB / 2);
    ASSERT_EQ(stored.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(stored[i].index, i);
        EXPECT_EQ(stored[i].bytes, data.substr(i * MiB, MiB));
        EXPECT_EQ((*entries)[i].sha256, sha256_bytes_hex(stored[i].bytes));
        // The stored count is the length before compression, so it equals the block's length even
        // though the entry is marked compressed.
        EXPECT_EQ((*entries)[i].stored, (*entries)[i].bytes);
        EXPECT_TRUE((*entries)[i].compressed);
        EXPECT_FALSE((*entries)[i].unchanged);
    }
    EXPECT_EQ(p.blocks_done, 3u);
    EXPECT_EQ(p.blocks_total, 3u);
    EXPECT_EQ(p.bytes_done, data.size());
    // Without a base every byte counts as changed.
    EXPECT_EQ(p.changed_bytes, data.size());
}

TEST(VolumeBlocks, MatchesTheBaseByIndexDigestAndLength) {
    auto m = TestMachine::create();
    std::string data = pattern(4 * MiB);
    m.write("D:\\src.bin", data);
    std::vector<Stored> stored;
    VolumeProgress p;
    auto base = *pass_over("D:\\src.bin", data.size(), nullptr, stored, p);
    // Block 1 changes; block 3 of the base is listed twice, the first one decides.
    data[MiB + 5] ^= 1;
    m.write("D:\\src.bin", data);
    // The copy is taken before the digest is spoiled, so the list has block 3 first with a wrong
    // digest and later with the right one. Block 3 must come out as changed.
    base.push_back(base[3]);
    base[3].sha256 = std::string(64, '0');
    stored.clear();
    auto again = pass_over("D:\\src.bin", data.size(), &base, stored, p);
    ASSERT_TRUE(again.has_value());
    std::vector<bool> unchanged;
    for (const auto& e : *again) unchanged.push_back(e.unchanged);
    // Block 1 differs in its data and block 3 in its first base entry. Other base blocks carry the
    // digest that block 3 has, and it still does not match, because only its own index is
    // consulted.
    EXPECT_EQ(unchanged, (std::vector<bool>{true, false, true, false}));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].index, 1u);
    EXPECT_EQ(stored[1].index, 3u);
    EXPECT_EQ((*again)[0].stored, 0u);
    // The progress object was used by the first pass too, which counted 4 MiB. Reading 2 MiB here
    // shows that a pass sets the counters afresh.
    EXPECT_EQ(p.changed_bytes, 2 * MiB);
}

TEST(VolumeBlocks, ASourceThatEndsEarlyLeavesEmptyBlocksUnstored) {
    auto m = TestMachine::create();
    m.write("D:\\src.bin", pattern(MiB + 10));
    std::vector<Stored> stored;
    VolumeProgress p;
    // The range promises 3 MiB and the file holds 1 MiB and 10 bytes, so the blocks get 1048576,
    // 10 and 0 bytes. A short source is not an error, and the entries still cover the range.
    auto entries = pass_over("D:\\src.bin", 3 * MiB, nullptr, stored, p);
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[1].bytes, 10u);
    EXPECT_EQ((*entries)[2].bytes, 0u);
    // The empty block keeps an entry with the digest of no bytes, but nothing is passed to store
    // for it.
    EXPECT_EQ((*entries)[2].sha256, sha256_bytes_hex(""));
    EXPECT_EQ(stored.size(), 2u);
    EXPECT_EQ(p.bytes_done, MiB + 10);
}

TEST(VolumeBlocks, StopsBeforeTheNextBlockAndReportsReadErrors) {
    auto m = TestMachine::create();
    m.write("D:\\src.bin", pattern(3 * MiB));
    std::vector<Stored> stored;
    VolumeProgress p;
    // Set before the pass begins, so not even block 0 may be stored.
    std::atomic<bool> stop{true};
    auto r = pass_over("D:\\src.bin", 3 * MiB, nullptr, stored, p, stop);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "cancelado");
    EXPECT_TRUE(stored.empty());

    // Every read fails: blocks are read at once on several threads, so a
    // fault that lets some bytes pass first would hit no block in particular.
    platform::inject_fault(m.host("D:\\src.bin"), platform::FaultOp::Read, EIO);
    // Run with a fresh stop token, so the failure can only be the injected one. Its system code
    // must survive whatever context is added on the way up.
    r = pass_over("D:\\src.bin", 3 * MiB, nullptr, stored, p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os_code(), EIO);
}

TEST(VolumeBlocks, FloorsTheBlockSizeAndRefusesABaseOfAnotherSize) {
    // The floor is 512 KiB: 0 and 4096 are raised to it, and 4 MiB passes through unchanged.
    EXPECT_EQ(effective_block_size(0), 524288u);
    EXPECT_EQ(effective_block_size(4096), 524288u);
    EXPECT_EQ(effective_block_size(4 * MiB), 4 * MiB);
    // The comparison needs nothing but the block size. The name is used for the message, so no
    // such file has to exist.
    VolumeImage base;
    base.block_size = 4 * MiB;
    EXPECT_TRUE(check_base_blocks(base, "b.kbi", 4 * MiB).has_value());
    auto r = check_base_blocks(base, "b.kbi", MiB);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "a base b.kbi tem blocos de 4.0 MB, e esta imagem usa blocos de 1.0 MB: uma imagem incremental precisa "
              "do mesmo tamanho de bloco");
}

}  // namespace
}  // namespace kibrax::image
