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

// Restores the items of ids (every item when empty) of the pack at path as
// inspect_pack plans them for this PC's user folders. A dry run only counts
// what would be copied. An item that fails (its source missing, a link on
// its way, a digest that differs, a copy or a keep that fails) is reported in
// the answer's errors and the restore goes on; `stop` ends it between items
// with a warning. After the copies: strict rights on a restored .ssh, the
// editor extensions of a cleanly restored editor, and whether Steam lists a
// restored library. Fails with inspect_pack's errors, or "nenhum item válido
// selecionado para restaurar neste pack" when ids name none of its items.
Result<PackRestoreReport> pack_restore(std::string_view path, const std::vector<std::string>& ids, bool dry_run,
                                       StopToken stop);

// Runs icacls with args: "falha ao executar icacls: {}" when it cannot run,
// "icacls retornou {}: {}" (its exit and error output) when it fails.
Status run_icacls(const std::vector<std::string>& args);
// icacls arguments that leave the folder, or the file, to the user alone.
std::vector<std::string> ssh_dir_acl_args(std::string_view folder, std::string_view user);
std::vector<std::string> private_key_acl_args(std::string_view file, std::string_view user);
// An SSH private key by its name ("id_*", ".pem", ".key", ".ppk"; never a
// ".pub" or one of the folder's known other files) or by a "PRIVATE KEY"
// line in its first bytes.
bool is_private_key_file(std::string_view path);

// Installs ids with the first editor command line of candidates that
// answers; answers how many installed. Ids that are not valid, a missing
// command line and each failed install become warnings; `stop` ends it
// between ids.
uint64_t install_editor_extensions(const std::vector<std::string>& candidates, std::string_view label,
                                   const std::vector<std::string>& ids, StopToken stop,
                                   std::vector<std::string>& warnings);

// True when a libraryfolders.vdf of one of this PC's Steam folders names folder.
bool is_steam_library_registered(const UserDirs& dirs, std::string_view folder);

}  // namespace kibrax::packs
