// The volume image manifest ("kibrax/volume/1"), its block entries and the
// progress record of volume image runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace kibrax::image {

inline constexpr std::string_view kVolumeSchema = "kibrax/volume/1";

struct BlockEntry {
    uint64_t index = 0;
    uint64_t offset = 0;  // index x block_size
    uint64_t bytes = 0;   // bytes read for the block
    std::string sha256;
    uint64_t stored = 0;  // bytes in the archive: bytes, or 0 when unchanged
    bool compressed = false;
    bool unchanged = false;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("BlockEntry", field("index", &BlockEntry::index), field("offset", &BlockEntry::offset),
                      field("bytes", &BlockEntry::bytes), field("sha256", &BlockEntry::sha256),
                      field("stored", &BlockEntry::stored), field("compressed", &BlockEntry::compressed),
                      field("unchanged", &BlockEntry::unchanged));
    }
};

struct VolumeImage {
    std::string schema = std::string(kVolumeSchema);
    uint64_t created = 0;
    std::string source;
    std::string host;
    uint64_t block_size = 0;
    uint64_t total_bytes = 0;
    uint64_t imaged_bytes = 0;
    std::string kind;  // "completo", "parcial", "incremental"
    std::optional<uint64_t> source_total_bytes;
    std::optional<std::string> base;
    std::optional<std::string> snapshot;
    std::vector<BlockEntry> blocks;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("VolumeImage", field("schema", &VolumeImage::schema), field("created", &VolumeImage::created),
                      field("source", &VolumeImage::source), field("host", &VolumeImage::host),
                      field("block_size", &VolumeImage::block_size), field("total_bytes", &VolumeImage::total_bytes),
                      field("imaged_bytes", &VolumeImage::imaged_bytes), field("kind", &VolumeImage::kind),
                      field("source_total_bytes", &VolumeImage::source_total_bytes),
                      field("base", &VolumeImage::base), field("snapshot", &VolumeImage::snapshot),
                      field("blocks", &VolumeImage::blocks));
    }
};

// Payload of "volume-progress" and "volume-restore-progress".
struct VolumeProgress {
    uint64_t blocks_done = 0;
    uint64_t blocks_total = 0;
    uint64_t bytes_done = 0;
    uint64_t bytes_total = 0;
    uint64_t changed_bytes = 0;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("VolumeProgress", field("blocks_done", &VolumeProgress::blocks_done),
                      field("blocks_total", &VolumeProgress::blocks_total),
                      field("bytes_done", &VolumeProgress::bytes_done),
                      field("bytes_total", &VolumeProgress::bytes_total),
                      field("changed_bytes", &VolumeProgress::changed_bytes));
    }
};

// Blocks one image may have: 8 TiB at the 4 MiB blocks the page offers first,
// 32 TiB at 16 MiB. Writing an image costs memory for each block it stores
// (about a KiB in the archive writer), and its manifest stays far inside what
// any reader takes.
inline constexpr uint64_t kMaxBlocks = 2097152;

// The manifest as pretty JSON, keys in declared order, absent values as null;
// each block entry is one line, the array of its values in declared order.
std::string write_volume_manifest(const VolumeImage& image);

// "data/blocks/" and the index in at least eight digits.
std::string block_member_name(uint64_t index);

// Up to len bytes of a manifest into buf; 0 at its end.
using ManifestBytes = std::function<Result<size_t>(char* buf, size_t len)>;
using EachBlock = std::function<Status(const BlockEntry&)>;

// Reads a manifest from its bytes in bounded memory, whatever its number of
// blocks: every field but the block list is returned (its blocks empty), and
// each block entry, read and checked, goes to each_block in order (an error
// of each_block ends the reading with that error). open gives the bytes from
// the start; it is called a second time only for a manifest whose block size
// or total comes after its block list, whose entries are then checked on the
// second reading. Fails with "o manifesto de {} não é de uma imagem de volume
// do Kibrax: {}" for JSON that is no VolumeImage, "schema inesperado: {}",
// and the first message for a block entry out of place (its offset not index
// x block size, more bytes than a block, or reaching past the image's total),
// since a restore writes each block where its entry says.
Result<VolumeImage> scan_volume_manifest(std::string_view path, const std::function<Result<ManifestBytes>()>& open,
                                         const EachBlock& each_block);

// The whole manifest, its block list included, from its text.
Result<VolumeImage> parse_volume_manifest(std::string_view path, std::string_view text);

// What a summary counts of a block list.
struct BlockTally {
    uint64_t blocks = 0;
    uint64_t changed = 0;        // entries not unchanged
    uint64_t stored = 0;         // sum of stored
    uint64_t changed_bytes = 0;  // sum of bytes over the changed entries
    void add(const BlockEntry& b);
};

// "{} blocos, {} lidos, {} guardados ({} bloco(s) alterado(s)), {}", with the
// limit warning for a partial image.
std::string volume_summary_text(const VolumeImage& image, const BlockTally& tally);
std::string volume_summary_text(const VolumeImage& image);

}  // namespace kibrax::image
