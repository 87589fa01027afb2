// The program list the page shows: one entry per uninstall entry, with its
// folder, icon file, administrator need and relocation blocker.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "scan/installed_program.h"

namespace kibrax::gui {

// One entry, keys sorted: arch, hive, icon (the DisplayIcon file when it
// exists on disk, else null), key_path, name, needs_admin, publisher,
// relocate_blocker, root, size_kb, version.
nlohmann::json program_entry_json(const scan::InstalledProgram& program);

// A fresh scan, every entry or only the movable ones, in scan order: the
// answer of scan_programs.
nlohmann::json program_entries_json(bool movable_only);

}  // namespace kibrax::gui
