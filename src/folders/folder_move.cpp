// The user-folder mover and its undo.
#include "folders/folder_move.h"

#include "folders/folder_journal.h"
#include "folders/folder_removal.h"
#include "folders/user_folders.h"
#include "platform/fs.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "registry/key_read.h"
#include "transfer/copy_tree.h"
#include "util/stop_token.h"

namespace kibrax::folders {

namespace {

// Moves a user folder by copying it, pointing the registry at the copy and, if asked, removing the
// old files; the undo runs from the journal that the move leaves. The journal is rewritten as the
// move advances: before the target is created, after the copy, before the first removal and after
// the last. Each write precedes or records a step that an undo or a retry must know about. The
// undo follows the same caution, restoring files first and the registry values only when that went
// cleanly.
std::optional<ShellValue> journal_value(const std::optional<std::string>& raw, const std::optional<uint32_t>& type) {
    // No recorded text means no old value to write back, whatever the type field says.
    if (!raw) return std::nullopt;
    uint32_t t = type.value_or(raw->find('%') != std::string::npos ? registry::kExpandSz : registry::kSz);
    // A type outside the three string types is replaced by the plain string type, since the
    // journal holds only text.
    if (t != registry::kSz && t != registry::kExpandSz && t != registry::kMultiSz)
        t = registry::kSz;
    return ShellValue{*raw, t};
}

// What earlier attempts of the same move (journals beside this one, for the
// same folder and target) wrote into the target.
WrittenDigests written_by_earlier_attempts(std::string_view journal_path, std::string_view id,
                                           std::string_view target) {
    WrittenDigests out;
    const std::string folder = winpath::parent(journal_path);
    // A bare journal name has an empty parent, which stands for the current directory.
    auto entries = fs::list(folder.empty() ? std::string(".") : folder);
    // Failing to list, read or parse gives fewer known digests, never an error. The move then
    // becomes stricter, because differing files in the target are not recognised as its own.
    if (!entries.has_value()) return out;
    for (const fs::DirEntry& e : *entries) {
        if (e.kind != fs::Kind::File || !e.name.ends_with(".json")) continue;
        auto text = fs::read_file(winpath::join(folder, e.name));
        if (!text.has_value()) continue;
        auto earlier = deserialize_folder_journal(*text);
        if (!earlier.has_value() || earlier->id != id || !winpath::iequals_ascii(earlier->new_path, target)) continue;
        // Lower-casing makes the same file recorded in different ASCII case give one key. The
        // digest goes with it, so a file changed since that attempt is not taken for its output.
        for (const WrittenFile& w : earlier->written) out.insert({winpath::ascii_lower(w.path), w.sha256});
    }
    return out;
}

}  // namespace

Result<FolderMoveReport> move_user_folder(std::string_view id, std::string_view destination,
                                          const FolderMoveOptions& options, StopToken cancel,
                                          std::string_view journal_path) {
    const UserFolderSpec* row = find_user_folder(id);
    if (row == nullptr) return fail("pasta de usuário desconhecida: {}", id);
    const std::string current = read_shell_folders(*row);
    const std::string target = KX_TRY(folder_target_path(id, destination));
    if (!fs::is_dir(current)) return fail("a pasta de origem não existe: {}", current);
    // A target inside the source would put the copy's output into the tree being copied.
    if (same_or_inside(current, target))
        return fail("o destino ({}) não pode ser igual nem estar dentro da origem ({})", target, current);

    // The removal would take the journal away with the old files.
    if (winpath::is_within(journal_path, current))
        return fail("o journal ({}) não pode ficar dentro da pasta que vai ser movida ({})", journal_path, current);
    // The copy replaces files; one that holds something else is never lost,
    // unless an earlier attempt of this same move put it there as it is now.
    if (std::vector<std::string> taken =
            fs::exists(target)
                ? differing_targets(current, target, 1, written_by_earlier_attempts(journal_path, row->id, target))
                : std::vector<std::string>{};
        !taken.empty())
        return fail("o destino já tem {} com outro conteúdo; mova ou renomeie esse arquivo antes", taken.front());

    FolderMoveReport report;
    report.id = row->id;
    report.label = row->label_pt;
    report.old_path = current;
    report.new_path = target;
    report.dry_run = options.dry_run;
    report.journal = journal_path;

    // Placed after the refusals, so a dry run meets the same ones as a real run. The count stops
    // at kDryRunCap entries, so totals for a larger tree are partial.
    if (options.dry_run) {
        std::tie(report.files, report.bytes) = count_tree_capped(current, kDryRunCap);
        if (options.delete_source)
            report.warnings.push_back("Arquivos originais só serão removidos após 100% de conferência SHA-256 sem erros.");
        return report;
    }

    FolderJournal journal;
    journal.id = row->id;
    journal.user_shell_value = row->user_shell_value;
    journal.shell_value = row->shell_value;
    journal.old_path = current;
    journal.new_path = target;
    // A value that cannot be read leaves its journal fields empty, and the undo passes it on as
    // absent.
    if (std::optional<ShellValue> v = read_shell_folder_value(kUserShellFoldersKey, row->user_shell_value)) {
        journal.old_user_shell_raw = v->text;
        journal.old_user_shell_type = v->type;
    }
    if (std::optional<ShellValue> v = read_shell_folder_value(kShellFoldersKey, row->shell_value)) {
        journal.old_shell_raw = v->text;
        journal.old_shell_type = v->type;
    }
    // This may replace an earlier attempt's journal at the same path, so the digests in it had to
    // be collected before this point. A failure here stops the move before the target is touched.
    KX_TRY(write_folder_journal(journal, journal_path));

    KX_TRY_CTX(fs::create_dirs(target), "criando pasta de destino {}", target);

    // Taken before the copy starts, so the removal can recognise files that changed or appeared
    // while it ran.
    const FolderSnapshot before = snapshot_files(current);
    transfer::TransferOptions copy_options;
    copy_options.verify = options.verify;
    // Overwriting is acceptable because differing files were refused above, except those an
    // earlier attempt wrote.
    copy_options.overwrite = true;
    // The engine must leave the source alone: removal waits until the registry points at the
    // target.
    copy_options.delete_source = false;
    copy_options.resume = options.resume;
    const transfer::TransferStats stats =
        KX_TRY(transfer::copy_tree_verified(current, target, copy_options, cancel, [](const transfer::CopyProgress&) {}));

    // Said before anything else changes, so that a retry knows these files.
    for (const transfer::CopiedDigest& d : stats.digests) journal.written.push_back({d.rel, d.sha256});
    KX_TRY(write_folder_journal(journal, journal_path));

    report.files = stats.files;
    report.bytes = stats.bytes;
    report.verified = stats.verified;
    report.skipped = stats.skipped;
    report.errors = stats.errors;
    for (const std::string& path : stats.failed) report.errors.push_back(fmt::format("{}: divergência SHA-256 após cópia", path));
    // An incomplete copy returns a report with moved false, not a failure. The journal already
    // lists the files written, so a retry can replace them.
    if (stats.cancelled || !report.errors.empty()) {
        report.warnings.push_back("Cópia incompleta: o registro do Windows não foi alterado.");
        return report;
    }

    // The old folder is still whole here, so a failed registry write costs no files.
    KX_TRY(write_shell_folder(*row, target));
    report.registry_updated = true;

    // A single skipped file or link keeps the entire old folder, because the target may then lack
    // something it holds. The registry change stands either way.
    if (options.delete_source && stats.skipped == 0 && stats.links == 0) {
        // Said before the first removal, so an undo after a crash in the
        // middle still brings the files back.
        journal.removal_started = true;
        KX_TRY(write_folder_journal(journal, journal_path));
        Removal removal = remove_copied(current, target, before, !options.verify);
        report.warnings.insert(report.warnings.end(), removal.warnings.begin(), removal.warnings.end());
        report.source_deleted = removal.complete;
        journal.source_deleted = removal.complete;
        // If this write fails, the journal on disk still has removal_started set, which is enough
        // for the undo to copy files back.
        KX_TRY(write_folder_journal(journal, journal_path));
    }
    // Files kept in the old folder appear as warnings, so they do not make the move count as
    // failed.
    report.moved = report.errors.empty();
    return report;
}

Result<FolderUndoReport> folder_undo(std::string_view journal_path, bool dry_run) {
    const std::string text = KX_TRY_CTX(fs::read_document(journal_path, fs::kFolderJournalLimit), "lendo journal {}", journal_path);
    // The claimed name of a move that stopped before its first write: it
    // changed nothing, so there is nothing to undo.
    if (text.empty()) {
        FolderUndoReport nothing;
        nothing.dry_run = dry_run;
        return nothing;
    }
    const FolderJournal journal = KX_TRY(deserialize_folder_journal(text));
    // The registry value names used for the restore come from this row; the names stored in the
    // journal are not consulted.
    const UserFolderSpec* row = find_user_folder(journal.id);
    if (row == nullptr) return fail("pasta desconhecida no journal: {}", journal.id);

    FolderUndoReport report;
    report.id = journal.id;
    report.old_path = journal.old_path;
    report.new_path = journal.new_path;
    report.dry_run = dry_run;

    // If removal never began, the old folder kept its files and only the registry needs restoring.
    // If it began but did not finish, source_deleted is false and removal_started alone triggers
    // the copy.
    const bool copy_back = (journal.source_deleted || journal.removal_started) && fs::is_dir(journal.new_path);
    if (copy_back) {
        // What came back to the old folder since (an app writing there, a file
        // the move kept) is not overwritten by the copy.
        if (std::vector<std::string> taken = differing_targets(journal.new_path, journal.old_path, 1); !taken.empty())
            return fail("a pasta antiga já tem {} com outro conteúdo; mova ou renomeie esse arquivo e desfaça de novo",
                        taken.front());
    }
    if (dry_run) {
        // Capped like the move's dry run, so a very large tree gives a partial count.
        if (copy_back) report.files_restored = count_tree_capped(journal.new_path, kDryRunCap).first;
        return report;
    }

    if (copy_back) {
        KX_TRY(fs::create_dirs(journal.old_path));
        transfer::TransferOptions copy_options;
        // Verification is on even if the move ran without it, since the registry will be pointed
        // back at these files.
        copy_options.verify = true;
        copy_options.overwrite = true;
        copy_options.resume = true;
        // The files at the new place stay there after the undo.
        copy_options.delete_source = false;
        const transfer::TransferStats stats = KX_TRY(transfer::copy_tree_verified(
            journal.new_path, journal.old_path, copy_options, StopToken{}, [](const transfer::CopyProgress&) {}));
        report.files_restored = stats.files;
        report.errors = stats.errors;
        if (!stats.failed.empty())
            report.errors.push_back("houve divergência SHA-256 ao restaurar os arquivos para a origem");
        // Returning here leaves the registry on the new folder, which still holds its files, and
        // the undo can be run again.
        if (!report.errors.empty()) return report;
    }

    // Both values are rebuilt with their recorded types, so an expandable path stays expandable
    // instead of becoming plain text.
    KX_TRY(restore_shell_folder(*row, journal_value(journal.old_user_shell_raw, journal.old_user_shell_type),
                                journal_value(journal.old_shell_raw, journal.old_shell_type)));
    report.registry_restored = true;
    return report;
}

}  // namespace kibrax::folders
