// Volume images: writing one from a source (optionally against a base image
// or from a shadow copy), reading its manifest, and restoring it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/shadow_copy.h"
#include "image/volume_manifest.h"
#include "util/error.h"
#include "util/stop_token.h"

namespace kibrax::image {

// Called at most every 250 ms during a run, and once more at its end; the
// caller adds its own throttle.
using VolumeProgressFn = std::function<void(const VolumeProgress&)>;

struct VolumeCreate {
    std::string source;
    std::optional<std::string> source_label;    // the manifest's source; else the opened path
    std::optional<std::string> snapshot_label;  // else the opened path of a shadow device
    std::optional<std::string> measuring_drive;
    std::string output;
    uint64_t block_size = 0;                    // raised to 512 KiB
    bool compress = false;
    std::optional<uint64_t> limit;
    std::optional<std::string> base;
    StopToken stop;
    VolumeProgressFn progress;
};

// Reads the source in blocks and writes the image at output (beside it, then
// renamed over it once complete; every failure leaves output as it was).
// Without a base every block with data is stored; with one, blocks whose
// digest and length equal the base's block of the same index are only listed.
// Fails with "cancelado", the source's messages, "nada para ler em {}", a
// base that cannot be read or has another block size, "criando {}",
// "gravando bloco {}", a read error, or the writer's error.
Result<VolumeImage> create_volume_image(const VolumeCreate& request);
// The same from a snapshot's device, labelled as the snapshotted drive.
Result<VolumeImage> create_volume_image_from_snapshot(const SnapshotGuard& guard, VolumeCreate request);

// The manifest of a volume image, with every check of scan_volume_manifest,
// its block list held whole.
Result<VolumeImage> read_volume_manifest(std::string_view path);

// The manifest without its block list, and what the list counts, read in
// bounded memory whatever the number of blocks.
struct VolumeOverview {
    VolumeImage image;  // blocks empty
    BlockTally tally;
};
Result<VolumeOverview> read_volume_overview(std::string_view path);

struct VolumeRestoreReport {
    std::vector<std::string> mismatches;
    std::vector<std::string> errors;
    uint64_t blocks_written = 0;
    uint64_t blocks_skipped = 0;
    uint64_t bytes = 0;
    uint64_t verified = 0;
    bool dry_run = false;
    bool cancelled = false;
};

// Writes the image's stored blocks at their offsets into the target: an
// existing file or device ("abrindo {} para escrita (volume exige elevação)"
// when it cannot be opened), or a plain file that does not exist yet, which
// is made beside its place at the image's length and put there once the run
// ends ("criando {}"; a stopped or failed run leaves nothing there). Before
// writing, the target must be as long as the image and, for the blocks the
// image does not carry, hold the base's content; it is flushed at the end. A
// member whose length differs from its entry is listed in errors unread.
// Memory stays bounded whatever the image says: the manifest is read as a
// stream, once to check it whole before anything is written and again for
// each pass, and blocks larger than a few MiB are checked and written piece
// by piece. A dry run only counts.
Result<VolumeRestoreReport> restore_volume_image(std::string_view image, std::string_view target, bool dry_run,
                                                 StopToken stop, const VolumeProgressFn& progress);

// The block pipelines of the image creations running now, each with what its
// writer and workers wait for: what a test that hangs says before it ends.
std::string volume_pipelines_state();

}  // namespace kibrax::image
