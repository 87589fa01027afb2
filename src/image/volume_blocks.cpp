/*
 * Reads a range of a file in blocks, digests them in parallel batches and decides for each whether
 * its content must be stored or is already in the base. The base is filled beforehand and only
 * read during the pass. Worker threads do nothing but read and digest; matching, storing and
 * progress stay on the calling thread in index order, so the callbacks of one pass do not overlap.
 */
#include "image/volume_blocks.h"

#include <algorithm>
#include <future>
#include <thread>

#include "util/digest.h"
#include "util/format.h"
#include "util/hex.h"

namespace kibrax::image {

namespace {

// Blocks read ahead and digested together: SHA-256 is the slow part of an
// unchanged block, so a few cores share it while the file is read once.
size_t batch_width(uint64_t block_size) {
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // Keeps a batch to about 64 MiB of blocks: 16 MiB blocks give 4, and 128 MiB blocks give 0,
    // raised to 1. The block size must not be zero, which effective_block_size ensures for the
    // pass.
    size_t by_memory = size_t(std::max<uint64_t>(1, (64ull << 20) / block_size));
    return std::clamp<size_t>(std::min(cores, by_memory), 1, 12);
}

}  // namespace

uint64_t effective_block_size(uint64_t requested) { return std::max(requested, kMinBlockSize); }

Result<std::string> read_block(fs::File& file, uint64_t offset, uint64_t count) {
    std::string buf(count, '\0');
    size_t got = 0;
    // A single read may return less than asked, so reading goes on from where it stopped until the
    // count is met or a read returns nothing.
    while (got < count) {
        size_t n = KX_TRY(file.pread(buf.data() + got, count - got, offset + got));
        if (n == 0) break;
        got += n;
    }
    buf.resize(got);
    return buf;
}

void BaseBlocks::add(const BlockEntry& b) {
    if (b.index >= slots_.size() || slots_[b.index].listed) return;
    Slot& s = slots_[b.index];
    // Marked before the digest is examined, so a first entry with an unusable digest still shuts
    // out later entries of the same index.
    s.listed = true;
    s.bytes = b.bytes;
    // Our digests are lowercase: any other text never matches one.
    bool lower = b.sha256.size() == 64;
    for (char c : b.sha256) lower = lower && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!lower) return;
    // The check above comes first because 64 hexadecimal digits make exactly the 32 bytes the
    // slot's array holds.
    auto bytes = from_hex(b.sha256);
    std::copy(bytes->begin(), bytes->end(), s.digest.begin());
    s.usable = true;
}

bool BaseBlocks::same(uint64_t index, uint64_t bytes, std::string_view sha256_hex) const {
    // An index without a usable digest never matches, so its block is stored anew. The cheap
    // length test also spares the conversion to text.
    if (index >= slots_.size() || !slots_[index].usable || slots_[index].bytes != bytes) return false;
    const auto& d = slots_[index].digest;
    return to_hex(d.data(), d.size()) == sha256_hex;
}

Result<std::pair<uint64_t, std::string>> digest_range(fs::File& file, uint64_t offset, uint64_t count) {
    Sha256 sha;
    uint64_t got = 0;
    while (got < count) {
        // A count of 20 MiB is read as 8, 8 and 4 MiB, which bounds the buffer. The returned total
        // shows the caller whether the data ended early.
        std::string piece = KX_TRY(read_block(file, offset + got, std::min(kBlockPiece, count - got)));
        if (piece.empty()) break;
        sha.update(piece);
        got += piece.size();
    }
    return std::pair{got, sha.finish_hex()};
}

Status check_base_blocks(const VolumeImage& base, std::string_view base_path, uint64_t block_size) {
    if (base.block_size != block_size)
        return fail("a base {} tem blocos de {}, e esta imagem usa blocos de {}: uma imagem incremental precisa do "
                    "mesmo tamanho de bloco",
                    base_path, format_bytes(base.block_size), format_bytes(block_size));
    return {};
}

Result<std::vector<BlockEntry>> run_block_pass(fs::File& file, const BlockPass& pass, VolumeProgress& progress) {
    const uint64_t size = effective_block_size(pass.block_size);
    // Rounds up so a partial last block is counted: a range of 1200000 with blocks of 524288 gives
    // 3, the last holding 151424 bytes. A range of 0 gives no blocks.
    const uint64_t count = (pass.range + size - 1) / size;
    progress = VolumeProgress{0, count, 0, pass.range, 0};
    std::vector<BlockEntry> entries;
    entries.reserve(count);
    struct Block {
        std::string bytes;
        std::string digest;
    };
    auto read_and_digest = [&](uint64_t i) -> Result<Block> {
        uint64_t offset = i * size;
        Block b{KX_TRY(read_block(file, offset, std::min(size, pass.range - offset))), ""};
        b.digest = sha256_bytes_hex(b.bytes);
        return b;
    };
    const size_t width = batch_width(size);
    // Futures from std::async wait in their destructors, so an early return cannot leave a thread
    // using size, file or pass after they are gone.
    std::vector<std::future<Result<Block>>> ahead;
    for (uint64_t first = 0; first < count; first += width) {
        if (pass.stop.stopped()) return fail("cancelado");
        size_t n = size_t(std::min<uint64_t>(width, count - first));
        // Each block is read and digested on a thread of its own; the file
        // is read at offsets, so the reads need no order among themselves.
        ahead.clear();
        // Starts at 1 because the calling thread handles the batch's first block itself. With a
        // width of 4, ten blocks run as 4, 4 and 2.
        for (size_t k = 1; k < n; ++k) ahead.push_back(std::async(std::launch::async, read_and_digest, first + k));
        for (size_t k = 0; k < n; ++k) {
            const uint64_t i = first + k;
            if (k > 0 && pass.stop.stopped()) return fail("cancelado");
            // A failure leaves the futures to finish in their destructors.
            Block block = KX_TRY(k == 0 ? read_and_digest(i) : ahead[k - 1].get());
            const bool unchanged = pass.base != nullptr && pass.base->same(i, block.bytes.size(), block.digest);
            const uint64_t got = block.bytes.size();
            BlockEntry e{i, i * size, got, std::move(block.digest), unchanged ? 0 : got, pass.compress, unchanged};
            // Storing comes before the counts move, so progress does not include a block whose
            // storing failed. A block past the end of the data has no bytes and is not stored, yet
            // still gets its entry.
            if (!unchanged && got > 0) KX_TRY(pass.store(e, block.bytes));
            progress.blocks_done += 1;
            progress.bytes_done += got;
            if (!unchanged) progress.changed_bytes += got;
            entries.push_back(std::move(e));
            if (pass.progress) pass.progress(progress);
        }
    }
    return entries;
}

}  // namespace kibrax::image
