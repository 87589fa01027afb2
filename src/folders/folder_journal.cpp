// Writing and reading user-folder move journals.
#include "folders/folder_journal.h"

#include "platform/fs.h"
#include "platform/winpath.h"

namespace kibrax::folders {

// Saves a move's journal as JSON and parses such text back. A path without a parent skips the
// folder step, so a bare file name is accepted too.
Status write_folder_journal(const FolderJournal& journal, std::string_view path) {
    std::string parent = winpath::parent(path);
    if (!parent.empty()) KX_TRY(fs::create_dirs(parent));
    KX_TRY_CTX(fs::write_file_atomic(path, json::write_pretty(journal)), "gravando journal {}", path);
    return {};
}

Result<FolderJournal> deserialize_folder_journal(std::string_view text) { return json::read<FolderJournal>(text); }

}  // namespace kibrax::folders
