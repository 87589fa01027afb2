// The volume image manifest ("kibrax/volume/1"), its block entries and the
// progress record of volume image runs.
#pragma once

#include <cstdint>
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

// The manifest as pretty JSON, keys in declared order, absent values as null.
std::string write_volume_manifest(const VolumeImage& image);

// "data/blocks/" and the index in at least eight digits.
std::string block_member_name(uint64_t index);

// The manifest text of the image at path, read and checked: "o manifesto de
// {} não é de uma imagem de volume do Kibrax: {}" for JSON that is no
// VolumeImage, "schema inesperado: {}", and the same first message for a
// block entry out of place (its offset not index x block size, more bytes
// than a block, or reaching past the image's total), since a restore writes
// each block where its entry says.
Result<VolumeImage> parse_volume_manifest(std::string_view path, std::string_view text);

// "{} blocos, {} lidos, {} guardados ({} bloco(s) alterado(s)), {}", with the
// limit warning for a partial image.
std::string volume_summary_text(const VolumeImage& image);

}  // namespace kibrax::image
