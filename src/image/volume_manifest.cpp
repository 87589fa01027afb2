#include "image/volume_manifest.h"

#include "util/format.h"

namespace kibrax::image {

namespace {

// Why an entry cannot be where a restore would write it, or nothing.
std::optional<std::string> misplaced(const BlockEntry& b, const VolumeImage& image) {
    const uint64_t size = image.block_size;
    if (size != 0 && b.index > UINT64_MAX / size) return fmt::format("bloco {}: índice grande demais", b.index);
    if (b.offset != b.index * size)
        return fmt::format("bloco {}: deslocamento {} em vez de {}", b.index, b.offset, b.index * size);
    if (b.bytes > size) return fmt::format("bloco {}: {} bytes em blocos de {}", b.index, b.bytes, size);
    if (b.offset > image.total_bytes || b.bytes > image.total_bytes - b.offset)
        return fmt::format("bloco {}: passa do total de {} bytes", b.index, image.total_bytes);
    return std::nullopt;
}

}  // namespace

std::string write_volume_manifest(const VolumeImage& image) { return json::write_pretty(image); }

std::string block_member_name(uint64_t index) { return fmt::format("data/blocks/{:08}", index); }

Result<VolumeImage> parse_volume_manifest(std::string_view path, std::string_view text) {
    auto image = json::read<VolumeImage>(text);
    if (!image.has_value())
        return fail("o manifesto de {} não é de uma imagem de volume do Kibrax: {}", path, image.error().message());
    if (image->schema != kVolumeSchema) return fail("schema inesperado: {}", image->schema);
    for (const auto& b : image->blocks)
        if (auto why = misplaced(b, *image))
            return fail("o manifesto de {} não é de uma imagem de volume do Kibrax: {}", path, *why);
    return image;
}

std::string volume_summary_text(const VolumeImage& image) {
    uint64_t stored = 0, changed = 0;
    for (const auto& b : image.blocks) {
        stored += b.stored;
        if (!b.unchanged) ++changed;
    }
    std::string out = fmt::format("{} blocos, {} lidos, {} guardados ({} bloco(s) alterado(s)), {}", image.blocks.size(),
                                  format_bytes(image.imaged_bytes), format_bytes(stored), changed, image.kind);
    if (image.kind == "parcial" && image.source_total_bytes)
        out += fmt::format(" — ATENÇÃO: são os primeiros {} de {}; limite aplicado, não use como cópia completa",
                           format_bytes(image.total_bytes), format_bytes(*image.source_total_bytes));
    return out;
}

}  // namespace kibrax::image
