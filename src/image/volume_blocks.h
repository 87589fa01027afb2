// The block pass of a volume image: reads a range in fixed blocks, digests
// each, matches it against a base image by index, and hands the changed
// blocks to the writer in index order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "image/volume_manifest.h"
#include "platform/fs.h"
#include "util/error.h"

namespace kibrax::image {

inline constexpr uint64_t kMinBlockSize = 524288;

// The requested size raised to the 512 KiB floor.
uint64_t effective_block_size(uint64_t requested);

// Up to count bytes from offset, fewer only where the data ends.
Result<std::string> read_block(fs::File& file, uint64_t offset, uint64_t count);

// A base must have been made with the same block size: its blocks are
// matched by index, so another size would leave nothing comparable.
Status check_base_blocks(const VolumeImage& base, std::string_view base_path, uint64_t block_size);

struct BlockPass {
    uint64_t block_size = kMinBlockSize;
    uint64_t range = 0;  // bytes to read from offset 0
    bool compress = false;
    const std::vector<BlockEntry>* base = nullptr;
    const std::atomic<bool>* stop = nullptr;  // "cancelado" before the next block once set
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
