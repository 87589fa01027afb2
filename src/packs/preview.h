// Pack preview: what a restore of each item of a pack would do here.
// Reads only.
#pragma once

#include <string>
#include <vector>

#include "packs/catalogue.h"
#include "packs/records.h"
#include "util/error.h"

namespace kibrax::packs {

std::vector<std::string> read_extension_list(std::string_view file, std::vector<std::string>& warnings);
std::vector<std::string> list_files_in(std::string_view folder);

Result<PackInspectReport> pack_inspect(std::string_view path, const UserDirs& dirs);
Result<PackInspectReport> run_pack_inspect(std::string_view path);

}  // namespace kibrax::packs
