// User-folder commands: the list, the move and its undo.
#include "main/commands.h"

#include <nlohmann/json.hpp>

#include "folders/folder_journal.h"
#include "folders/folder_move.h"
#include "folders/user_folders.h"
#include "history/journal_path.h"
#include "main/machine_info.h"
#include "platform/winpath.h"
#include "util/clock.h"
#include "util/stop_token.h"

namespace kibrax::gui {

Answer cmd_folders_list(CommandContext&) {
    return answer_json(json::to_ordered_value(folders::list_user_folders()));
}

Answer cmd_folders_move(CommandContext& c) {
    const std::string id = KX_TRY(c.args.text("id"));
    const std::string to = KX_TRY(c.args.text("to"));
    const bool for_real = KX_TRY(c.args.boolean("forReal"));
    const bool delete_source = KX_TRY(c.args.boolean("deleteSource"));

    // Without a journal folder the journal goes beside the user's files,
    // but never into the folder that moves (its removal would take it).
    std::string beside = default_folder();
    if (const folders::UserFolderSpec* row = folders::find_user_folder(id)) {
        const std::string moving = folders::read_shell_folders(*row);
        if (winpath::is_within(beside, moving)) beside = winpath::parent(moving);
    }
    // A real move claims its journal's name on disk, so that no other move,
    // in this process or another, writes the same journal.
    const std::string journal = run_journal_path("folder", id, beside, unix_now(),
                                                 for_real ? JournalClaim::Claim : JournalClaim::NameOnly);

    folders::FolderMoveOptions options;
    options.verify = true;
    options.resume = true;
    options.delete_source = delete_source;
    options.dry_run = !for_real;
    // Once started, a folder move runs to its end: it has no Stop.
    Result<folders::FolderMoveReport> report = folders::move_user_folder(id, to, options, StopToken{}, journal);
    // A move refused before its first change wrote nothing into its claim.
    if (for_real) release_journal_claim(journal);
    if (!report.has_value()) return fail(std::move(report.error()));
    return answer_json(json::to_ordered_value(*report));
}

Answer cmd_folders_undo(CommandContext& c) {
    const std::string journal = KX_TRY(c.args.text("journal"));
    const bool for_real = KX_TRY(c.args.boolean("forReal"));
    const folders::FolderUndoReport report = KX_TRY(folders::folder_undo(journal, !for_real));
    return answer_json(json::to_ordered_value(report));
}

}  // namespace kibrax::gui
