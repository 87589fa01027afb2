// Pack export: the chosen catalogue items copied into a pack folder with
// SHA-256 checks, the editor extension lists beside them and the manifest
// written last.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "packs/catalogue.h"
#include "packs/records.h"
#include "util/error.h"
#include "util/stop_token.h"

namespace kibrax::packs {

struct CopiedFile {
    uint64_t bytes = 0;
    bool verified = false;
    bool reused = false;
    std::string sha256;  // of the bytes now at the destination
    bool cancelled = false;  // stopped by the flag: nothing was left at the destination
};

// Told the bytes of one file written so far while it is copied.
using CopiedBytesFn = std::function<void(uint64_t bytes)>;

// Copies one file and confirms it by its digest; an identical destination is
// left untouched. A copy that does not match is never left at the destination.
Result<CopiedFile> copy_file_sha256(std::string_view src, std::string_view dst);
// The same, ended by `stop` (between blocks, leaving the destination as it
// was) and telling `written` how far it is.
Result<CopiedFile> copy_file_sha256(std::string_view src, std::string_view dst, StopToken stop,
                                    const CopiedBytesFn& written);

// How far an export is: items started, bytes copied of all the chosen items'
// bytes (as the catalogue measured them; raised when the copy finds more),
// files copied, and the item and file being copied.
struct PackExportProgress {
    std::string item;
    uint64_t items_done = 0;
    uint64_t items_total = 0;
    uint64_t bytes_done = 0;
    uint64_t bytes_total = 0;
    uint64_t files_done = 0;
    std::string current;
};
using PackExportProgressFn = std::function<void(const PackExportProgress&)>;

// Items whose files are secrets (private keys, registry tokens): readable by
// their owner only wherever a pack operation keeps them.
bool pack_item_holds_secrets(std::string_view id);

// The folder name of an item in a pack: ASCII letters, digits and "-" kept,
// every other character one "_"; "item" when empty.
std::string sanitize_pack_id(std::string_view id);

// Copies each item that exists into its own folder of dst (sanitize_pack_id),
// every file checked by its SHA-256 (an item of secrets readable by its
// owner only); after a chosen editor's item, its extension list (when
// dirs.probe_editors); and "pack-manifest.json" last, with the digest of
// every file copied. An item that fails is reported in the answer's errors
// and the export goes on; `stop` ends it between items or files (cancelled
// set), the manifest still written for what was copied. Fails only when dst
// cannot be made ("criar pasta de destino {}") or the manifest cannot be
// written ("gravar {}"), each over the system's error. Told of the export's
// progress on the caller's thread: as each item starts, during its copy and
// at the end.
Result<PackExportReport> pack_export(const std::vector<PackItem>& items, std::string_view dst,
                                     StopToken stop, const UserDirs& dirs,
                                     const PackExportProgressFn& progress = {});
// pack_export with this PC's user folders.
Result<PackExportReport> run_pack_export(const std::vector<PackItem>& items, std::string_view dst,
                                         StopToken stop, const PackExportProgressFn& progress = {});

}  // namespace kibrax::packs
