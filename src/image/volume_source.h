// What a volume image reads: a drive (through its raw device), a shadow copy
// device, or a plain file or host block device, opened once with its length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "util/error.h"

namespace kibrax::image {

struct VolumeSource {
    std::string path;     // the opened path: raw device (\\.\F:) for a drive, else the trimmed text
    fs::File handle;      // read-only
    uint64_t length = 0;  // bytes that may be read from offset 0
    bool is_shadow = false;
};

struct VolumeGeometry {
    std::string source;                     // the drive text as passed
    std::optional<std::string> filesystem;  // absent when the volume cannot tell
    uint64_t total_bytes = 0;               // clusters x sectors per cluster x bytes per sector
    uint32_t sector_bytes = 0;
    uint32_t cluster_bytes = 0;
};

// "\\.\F:" for a text naming drive F (parse_drive_letter), else nothing.
std::optional<std::string> raw_volume_path(std::string_view text);
// A volume shadow copy device path (\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy...),
// ASCII case ignored.
bool is_shadow_device(std::string_view text);

// Measures a drive. Fails with "não sei abrir {}: use F:, F:\ ou \.\F:" for a
// text naming no drive, "o disco {}: não existe nesta máquina" for a missing
// drive, "não consegui medir {} (talvez precise de elevação)" when its size
// cannot be read.
Result<VolumeGeometry> volume_geometry(std::string_view drive);

// Opens a source: a shadow copy device (its length from the device, else from
// the measuring drive, else from its own free-space query), a drive ("F:",
// "F:\", "\\.\F:": its raw device, the length from the device where it can be
// read, else from the clusters), a plain file or host block device (its own
// length). A folder is refused, and so is a path on a drive that names
// nothing. Opening fails with "abrindo {} (volume bruto exige elevação;
// arquivo comum não)".
Result<VolumeSource> open_volume_source(std::string_view source,
                                        std::optional<std::string_view> measuring_drive = std::nullopt);

}  // namespace kibrax::image
