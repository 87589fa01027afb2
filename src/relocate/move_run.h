// Moving one installed program: plan, journal, verified copy, then (only
// when the copy is complete and clean) the rewriting of every reference, a
// junction or the removal of the old folder, and the completed journal.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relocate/move_plan.h"
#include "scan/installed_program.h"
#include "transfer/copy_tree.h"
#include "util/error.h"
#include "util/stop_token.h"

namespace kibrax::relocate {

struct MoveOutcome {
    MovePlan plan;
    std::string app;
    std::string old_root;
    std::string new_root;
    std::vector<std::string> errors;    // the move is incomplete; any blocks junction and deletion
    std::vector<std::string> warnings;  // the plan's, then the run's
    std::string journal;
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t verified = 0;
    uint64_t registry_written = 0;
    uint64_t shortcuts_written = 0;
    uint64_t links_written = 0;
    uint64_t configs_written = 0;
    bool source_deleted = false;
    bool junction_created = false;
};

// Moves program to destination. Fails (with nothing changed outside the new
// folder) on a plan error, a journal that cannot be written before the first
// change, a journal path that holds another move's journal or an unreadable
// one, and a copy engine error; fails after the changes when the final
// journal cannot be written. An incomplete or cancelled copy comes back as an
// outcome with "cópia incompleta: nada foi alterado na origem". The old
// folder is never removed (nor replaced by a junction) when the copy met
// links it could not carry, and its removal never follows a link inside it.
Result<MoveOutcome> relocate_program(const scan::InstalledProgram& program, std::string_view destination,
                                     const MoveOptions& options, StopToken cancel,
                                     std::string_view journal_path, const transfer::ProgressFn& progress);

// The lines "fixed|lnk|before|after" of the shortcut script in apply mode, as
// the shortcuts they rewrote (a line without a shortcut path is left out).
std::vector<ShortcutRef> parse_fixed_shortcuts(std::string_view output);

}  // namespace kibrax::relocate
