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

// The valid extension ids of a list file, in order, each once (ASCII case
// folded), blank and "#" lines passed over; a list that is missing, too
// large or not UTF-8 gives none, an invalid id a line of warnings.
std::vector<std::string> read_extension_list(std::string_view file, std::vector<std::string>& warnings);
// The regular files directly in folder; none when it cannot be listed.
std::vector<std::string> list_files_in(std::string_view folder);

// The inspection, with the file digests its manifest records (keyed by their
// path relative to the pack folder, ASCII letters lower-cased).
struct InspectedPack {
    PackInspectReport report;
    std::map<std::string, std::string> digests;
};
// What a restore of the pack at path (its folder, or its manifest file)
// would do here: each item's source in the pack and its target below one of
// dirs' folders. An item whose target would leave that folder, or whose
// folder the pack lacks, is left out with a warning. Reads only. Fails with
// "informe a pasta do pack ou o arquivo pack-manifest.json" (a blank path),
// "pack não encontrado: {}", "pack-manifest.json não encontrado em {}", and
// the manifest's reading errors (pack_inspect).
Result<InspectedPack> inspect_pack(std::string_view path, const UserDirs& dirs);
// The key of a file of a pack in InspectedPack::digests.
std::string pack_digest_key(std::string_view rel);

// inspect_pack's report. Reads "pack-manifest.json" at most
// fs::kPackManifestLimit long: "ler {}" over a system error or for a text
// that is not UTF-8; a device or folder ("{} is not a file") or a larger file
// ("{} is larger than {} bytes") refused as such, before any read;
// "interpretar JSON de {}" over the reader's message.
Result<PackInspectReport> pack_inspect(std::string_view path, const UserDirs& dirs);
// pack_inspect with this PC's user folders.
Result<PackInspectReport> run_pack_inspect(std::string_view path);

}  // namespace kibrax::packs
