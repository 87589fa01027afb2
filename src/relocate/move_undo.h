// Undoing a program move from its journal alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relocate/journal.h"
#include "util/error.h"
#include "util/json.h"

namespace kibrax::relocate {

struct MoveUndoReport {
    std::vector<std::string> warnings;
    uint64_t restored = 0;
    uint64_t missing = 0;
    bool old_exists = false;  // the old folder is (or, in a dry run, would be) a folder
    // False when the program's files could not be brought back, so nothing
    // was pointed back: the same journal can be undone again.
    bool finished = true;
    std::string runs_from;  // when not finished: the folder the program still runs from, if any

    static constexpr auto json_record() {
        using namespace json;
        return record("MoveUndoReport", field("warnings", &MoveUndoReport::warnings),
                      field("restored", &MoveUndoReport::restored), field("missing", &MoveUndoReport::missing),
                      field("old_exists", &MoveUndoReport::old_exists), field("finished", &MoveUndoReport::finished),
                      field("runs_from", &MoveUndoReport::runs_from));
    }
};

// Reverses the move recorded at journal_path; a dry run checks and counts
// only. Before any change it refuses a journal that names places outside the
// move: "este registro já foi revertido" (a retired journal, or its name
// when only the retired one is there, beneath "reading journal {}"),
// "reading journal {}", the reader's message, "registro sem pasta de origem
// ou de destino", "registro com caminho de {} não absoluto: {}", backups
// outside "{journal}.files", files outside both roots, unknown hives, and
// registry values other than those a move writes (the uninstall entries, a
// service's ImagePath or ServiceDll, an App Paths default value). An empty
// journal (a move that stopped before writing it) is nothing to undo.
//
// The program's files come back first: the junction is replaced by a
// verified copy of the new folder, and an old folder that the move removed is
// copied back from the new one. When the files cannot be brought back, no
// reference is pointed back (the program keeps running from the new folder)
// and the warnings say so. A registry value or configuration file is put
// back only while it is still what the move left; one changed since stays,
// with a warning. Configuration backups go to the folder the program runs
// from after the undo. An undo that ends early (a failed write or restore, a
// failed shortcut or link step) writes the journal down to what it has not
// undone, so a retry repeats nothing; one that did its work retires the
// journal ("{journal}.undone", ".undone-N"), with a warning when it cannot.
// Never deletes the new folder or the backups.
Result<MoveUndoReport> undo_move(std::string_view journal_path, bool dry_run);

// "{} referência(s) restauradas", then "; {} já não existiam nesta máquina",
// then, for an undo that did not finish with the program still in a folder,
// where it runs from; for one that stopped after the files came back, that
// it can be run again; otherwise the ATENÇÃO text when the old folder is gone.
std::string undo_summary_text(const MoveUndoReport& report);

// The journal checks alone (also run by undo_move before anything else).
Status check_undo_journal(const MoveJournal& journal, std::string_view journal_path);

}  // namespace kibrax::relocate
