// The undo record of a user-folder move.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace kibrax::folders {

// A file this move wrote into its target, with the SHA-256 of what it wrote.
struct WrittenFile {
    std::string path;  // relative to the target
    std::string sha256;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("WrittenFile", field("path", &WrittenFile::path), field("sha256", &WrittenFile::sha256));
    }
};


struct FolderJournal {
    std::string id;
    std::string user_shell_value;
    std::string shell_value;
    std::string old_path;  // expanded, as the move found it
    std::string new_path;
    std::optional<std::string> old_user_shell_raw;  // unexpanded; none when absent or not text
    std::optional<std::string> old_shell_raw;
    bool source_deleted = false;  // every old entry was removed
    // The types of the two old values (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ),
    // so an undo writes them back as they were. Journals without them are
    // read as REG_EXPAND_SZ when the text holds a "%", else REG_SZ.
    std::optional<uint32_t> old_user_shell_type;
    std::optional<uint32_t> old_shell_type;
    // The removal of the old entries began: some may be gone even when
    // source_deleted is false, so an undo copies the files back.
    bool removal_started = false;
    // The files the copy confirmed at the target: a later attempt of the same
    // move may replace them (and only them) while they are as written.
    std::vector<WrittenFile> written;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("FolderJournal", field("id", &FolderJournal::id),
                      field("user_shell_value", &FolderJournal::user_shell_value),
                      field("shell_value", &FolderJournal::shell_value),
                      field("old_path", &FolderJournal::old_path), field("new_path", &FolderJournal::new_path),
                      field("old_user_shell_raw", &FolderJournal::old_user_shell_raw),
                      field("old_shell_raw", &FolderJournal::old_shell_raw),
                      field("source_deleted", &FolderJournal::source_deleted),
                      field("old_user_shell_type", &FolderJournal::old_user_shell_type),
                      field("old_shell_type", &FolderJournal::old_shell_type),
                      defaulted("removal_started", &FolderJournal::removal_started),
                      defaulted("written", &FolderJournal::written));
    }
};

// Pretty JSON, keys in declared order, replaced atomically so a crash leaves
// the old or the new journal, never half of one. The parent folder is made
// first (its failure is the system's error alone); then "gravando journal {}".
Status write_folder_journal(const FolderJournal& journal, std::string_view path);
// The strict reader's messages, with their line and column.
Result<FolderJournal> deserialize_folder_journal(std::string_view text);

}  // namespace kibrax::folders
