// Pack export: the chosen catalogue items copied into a pack folder with
// SHA-256 checks, the editor extension lists beside them and the manifest
// written last.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "packs/catalogue.h"
#include "packs/records.h"
#include "util/error.h"

namespace kibrax::packs {

struct CopiedFile {
    uint64_t bytes = 0;
    bool verified = false;
    bool reused = false;
    std::string sha256;  // of the bytes now at the destination
};

// Copies one file and confirms it by its digest; an identical destination is
// left untouched. A copy that does not match is never left at the destination.
Result<CopiedFile> copy_file_sha256(std::string_view src, std::string_view dst);

// Items whose files are secrets (private keys, registry tokens): readable by
// their owner only wherever a pack operation keeps them.
bool pack_item_holds_secrets(std::string_view id);

// The folder name of an item in a pack: ASCII letters, digits and "-" kept,
// every other character one "_"; "item" when empty.
std::string sanitize_pack_id(std::string_view id);

Result<PackExportReport> pack_export(const std::vector<PackItem>& items, std::string_view dst,
                                     const std::atomic<bool>& stop, const UserDirs& dirs);
Result<PackExportReport> run_pack_export(const std::vector<PackItem>& items, std::string_view dst,
                                         const std::atomic<bool>& stop);

}  // namespace kibrax::packs
