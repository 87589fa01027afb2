// Pack preview: what a restore of each item of a pack would do here.
// Reads only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "packs/catalogue.h"
#include "packs/records.h"
#include "util/error.h"

namespace kibrax::packs {

std::vector<std::string> read_extension_list(std::string_view file, std::vector<std::string>& warnings);
std::vector<std::string> list_files_in(std::string_view folder);


// The inspection, with the file digests its manifest records (keyed by their
// path relative to the pack folder, ASCII letters lower-cased).
struct InspectedPack {
    PackInspectReport report;
    std::map<std::string, std::string> digests;
};
Result<InspectedPack> inspect_pack(std::string_view path, const UserDirs& dirs);
// The key of a file of a pack in InspectedPack::digests.
std::string pack_digest_key(std::string_view rel);

// Reads "pack-manifest.json" at most fs::kPackManifestLimit long: "ler {}"
// over a system error; a device or folder ("{} is not a file") or a larger file
// ("{} is larger than {} bytes") refused as such, before any read.
Result<PackInspectReport> pack_inspect(std::string_view path, const UserDirs& dirs);
Result<PackInspectReport> run_pack_inspect(std::string_view path);

}  // namespace kibrax::packs
