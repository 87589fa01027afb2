#include "image/volume_blocks.h"

#include <algorithm>
#include <future>
#include <thread>
#include <unordered_map>

#include "util/digest.h"
#include "util/format.h"

namespace kibrax::image {

namespace {

// Blocks read ahead and digested together: SHA-256 is the slow part of an
// unchanged block, so a few cores share it while the file is read once.
size_t batch_width(uint64_t block_size) {
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    size_t by_memory = size_t(std::max<uint64_t>(1, (64ull << 20) / block_size));
    return std::clamp<size_t>(std::min(cores, by_memory), 1, 8);
}

}  // namespace

uint64_t effective_block_size(uint64_t requested) { return std::max(requested, kMinBlockSize); }

Result<std::string> read_block(fs::File& file, uint64_t offset, uint64_t count) {
    std::string buf(count, '\0');
    size_t got = 0;
    while (got < count) {
        size_t n = KX_TRY(file.pread(buf.data() + got, count - got, offset + got));
        if (n == 0) break;
        got += n;
    }
    buf.resize(got);
    return buf;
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
    const uint64_t count = (pass.range + size - 1) / size;
    progress = VolumeProgress{0, count, 0, pass.range, 0};
    // The first base entry of each index decides.
    std::unordered_map<uint64_t, const BlockEntry*> base;
    if (pass.base != nullptr)
        for (const auto& b : *pass.base) base.emplace(b.index, &b);

    std::vector<BlockEntry> entries;
    entries.reserve(count);
    const size_t width = batch_width(size);
    std::vector<std::string> bytes(width);
    std::vector<std::future<std::string>> digests(width);
    for (uint64_t first = 0; first < count; first += width) {
        size_t n = size_t(std::min<uint64_t>(width, count - first));
        for (size_t k = 0; k < n; ++k) {
            if (pass.stop != nullptr && pass.stop->load()) return fail("cancelado");
            uint64_t offset = (first + k) * size;
            bytes[k] = KX_TRY(read_block(file, offset, std::min(size, pass.range - offset)));
            if (k + 1 < n)
                digests[k] = std::async(std::launch::async, [&b = bytes[k]] { return sha256_bytes_hex(b); });
        }
        for (size_t k = 0; k < n; ++k) {
            const uint64_t i = first + k;
            std::string digest = k + 1 < n ? digests[k].get() : sha256_bytes_hex(bytes[k]);
            auto it = base.find(i);
            bool unchanged = it != base.end() && it->second->sha256 == digest && it->second->bytes == bytes[k].size();
            BlockEntry e{i, i * size, bytes[k].size(), std::move(digest), unchanged ? 0 : bytes[k].size(),
                         pass.compress, unchanged};
            // A failure leaves the futures to finish in their destructors,
            // before the buffers they read go.
            if (!unchanged && e.bytes > 0) KX_TRY(pass.store(e, bytes[k]));
            progress.blocks_done += 1;
            progress.bytes_done += e.bytes;
            if (!unchanged) progress.changed_bytes += e.bytes;
            entries.push_back(std::move(e));
            if (pass.progress) pass.progress(progress);
        }
    }
    return entries;
}

}  // namespace kibrax::image
