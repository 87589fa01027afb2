// The block pass of a volume image: reads a range in fixed blocks, digests
// each, matches it against a base image by index, and hands the changed
// blocks to the writer in index order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/volume_manifest.h"
#include "platform/fs.h"
#include "util/error.h"
#include "util/stop_token.h"

namespace kibrax::image {

inline constexpr uint64_t kMinBlockSize = 524288;

// The requested size raised to the 512 KiB floor.
uint64_t effective_block_size(uint64_t requested);

// Up to count bytes from offset, fewer only where the data ends.
Result<std::string> read_block(fs::File& file, uint64_t offset, uint64_t count);

// A base must have been made with the same block size: its blocks are
// matched by index, so another size would leave nothing comparable.
Status check_base_blocks(const VolumeImage& base, std::string_view base_path, uint64_t block_size);

// The blocks of a base image as far as a new image reaches, by index: only
// what the match needs (a length and a digest), whatever the base's size.
class BaseBlocks {
public:
    explicit BaseBlocks(uint64_t count) : slots_(count) {}
    // The first entry of an index decides; entries past the count are left out.
    void add(const BlockEntry& b);
    // The base has this index with this length and this digest (lowercase
    // hexadecimal, as compared by text).
    bool same(uint64_t index, uint64_t bytes, std::string_view sha256_hex) const;

private:
    struct Slot {
        uint64_t bytes = 0;
        std::array<uint8_t, 32> digest{};
        bool listed = false;  // an entry of this index was seen
        bool usable = false;  // its digest is one a block of ours can have
    };
    std::vector<Slot> slots_;
};

// The number of bytes and the SHA-256 of up to count bytes from offset, read
// in pieces of a few MiB whatever the count (fewer bytes only where the data
// ends).
Result<std::pair<uint64_t, std::string>> digest_range(fs::File& file, uint64_t offset, uint64_t count);

// Bytes read or written at once when a block is larger than that.
inline constexpr uint64_t kBlockPiece = 8ull << 20;

struct BlockPass {
    uint64_t block_size = kMinBlockSize;
    uint64_t range = 0;  // bytes to read from offset 0
    bool compress = false;
    const BaseBlocks* base = nullptr;
    StopToken stop;  // "cancelado" before the next block once set
    // Called in index order for each changed block with at least one byte.
    std::function<Status(const BlockEntry&, std::string_view bytes)> store;
    // Called after each block with the counts so far.
    std::function<void(const VolumeProgress&)> progress;
};

// Runs the pass over the file; the entries cover [0, range) in order. The
// progress record's totals are set here and its counts move block by block.
// Fails with "cancelado", a read error of the source, or store's error.
Result<std::vector<BlockEntry>> run_block_pass(fs::File& file, const BlockPass& pass, VolumeProgress& progress);

}  // namespace kibrax::image
