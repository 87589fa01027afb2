// Moving a user folder to another place with a journal, and undoing it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/stop_token.h"

namespace kibrax::folders {

struct FolderMoveOptions {
    bool verify = true;
    bool delete_source = false;  // empty the old folder after a clean move
    bool dry_run = false;        // measure and report only
    bool resume = true;
};

struct FolderMoveReport {
    std::string id;
    std::string label;  // the Portuguese label
    std::string old_path;
    std::string new_path;
    bool dry_run = false;
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t verified = 0;
    uint64_t skipped = 0;
    bool registry_updated = false;
    bool source_deleted = false;
    bool moved = false;
    std::string journal;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        using R = FolderMoveReport;
        return record("FolderMoveReport", field("id", &R::id), field("label", &R::label),
                      field("old_path", &R::old_path), field("new_path", &R::new_path),
                      field("dry_run", &R::dry_run), field("files", &R::files), field("bytes", &R::bytes),
                      field("verified", &R::verified), field("skipped", &R::skipped),
                      field("registry_updated", &R::registry_updated), field("source_deleted", &R::source_deleted),
                      field("moved", &R::moved), field("journal", &R::journal), field("warnings", &R::warnings),
                      field("errors", &R::errors));
    }
};

struct FolderUndoReport {
    std::string id;
    std::string old_path;
    std::string new_path;
    bool dry_run = false;
    bool registry_restored = false;  // the registry was written back (never in a dry run)
    uint64_t files_restored = 0;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        using R = FolderUndoReport;
        return record("FolderUndoReport", field("id", &R::id), field("old_path", &R::old_path),
                      field("new_path", &R::new_path), field("dry_run", &R::dry_run),
                      field("registry_restored", &R::registry_restored),
                      field("files_restored", &R::files_restored), field("warnings", &R::warnings),
                      field("errors", &R::errors));
    }
};

// Entries a dry run looks at.
inline constexpr uint64_t kDryRunCap = 200'000;

// Moves the folder named by id (an id or a label) into destination (see
// folder_target_path). A real run writes the journal before any change,
// copies with the verified copy engine, and only after a complete and clean
// copy points the registry at the target; with delete_source it then removes
// from the old folder exactly the files that reached the target unchanged
// (same size and time as when the copy began and as the copy), keeping and
// reporting anything that appeared or changed meanwhile. Refusals before any
// change: "pasta de usuário desconhecida: {}", "informe uma pasta de
// destino", "a pasta de origem não existe: {}", "o destino ({}) não pode ser
// igual nem estar dentro da origem ({})", "o journal ({}) não pode ficar
// dentro da pasta que vai ser movida ({})", "o destino já tem {} com outro
// conteúdo; ..." (a file the copy would replace); later failures: the journal's,
// "criando pasta de destino {}", the copy engine's, the registry's.
Result<FolderMoveReport> move_user_folder(std::string_view id, std::string_view destination,
                                          const FolderMoveOptions& options, StopToken cancel,
                                          std::string_view journal_path);

// Undoes a move from its journal: copies the files back when the move had
// begun removing them (verify, overwrite, resume), and only when that was
// clean writes the old registry values back with their types. A dry run
// counts what would come back and changes nothing. Fails with "lendo journal
// {}", the reader's message, "pasta desconhecida no journal: {}", the
// system's error creating the old folder, the copy engine's or the
// registry's error.
Result<FolderUndoReport> folder_undo(std::string_view journal_path, bool dry_run);

}  // namespace kibrax::folders
