// Pack restore: the inspected plan carried out for the chosen items, with
// verified copies, strict rights on .ssh, editor extensions and the Steam
// library check. Every file a restore replaces is kept first (a secret with
// its owner-only rights); an item is not restored when its target is reached
// through a link, when a file of it in the pack differs from the digest its
// manifest records, or when a file it would replace cannot be kept.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "packs/catalogue.h"
#include "packs/records.h"
#include "util/error.h"
#include "util/stop_token.h"

namespace kibrax::packs {

Result<PackRestoreReport> pack_restore(std::string_view path, const std::vector<std::string>& ids, bool dry_run,
                                       StopToken stop);

Status run_icacls(const std::vector<std::string>& args);
std::vector<std::string> ssh_dir_acl_args(std::string_view folder, std::string_view user);
std::vector<std::string> private_key_acl_args(std::string_view file, std::string_view user);
bool is_private_key_file(std::string_view path);

uint64_t install_editor_extensions(const std::vector<std::string>& candidates, std::string_view label,
                                   const std::vector<std::string>& ids, StopToken stop,
                                   std::vector<std::string>& warnings);

bool vdf_has_library(std::string_view vdf_text, std::string_view folder);
bool is_steam_library_registered(const UserDirs& dirs, std::string_view folder);

}  // namespace kibrax::packs
