// Reading and writing apply journals through the typed-record layer.
#include "bundle/journal.h"

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/winpath.h"
#include "util/digest.h"

namespace kibrax::bundle {

Result<Journal> deserialize_journal(std::string_view text) { return json::read<Journal>(text); }
std::string serialize_journal(const Journal& journal) { return json::write_pretty(journal); }

Status write_apply_journal(const Journal& journal, std::string_view path) {
    return with_context(fs::write_file_atomic(path, serialize_journal(journal)), fmt::format("cannot write journal {}", path));
}

ApplyCounts apply_counts(const Journal& journal) {
    ApplyCounts counts;
    for (const Step& s : journal.steps) {
        counts.files += std::holds_alternative<FileWritten>(s) ? 1 : 0;
        counts.values += std::holds_alternative<RegValueSet>(s) ? 1 : 0;
    }
    return counts;
}

std::string apply_summary(const Journal& journal) {
    const ApplyCounts counts = apply_counts(journal);
    return fmt::format("{} file(s) and {} registry value(s) {}", counts.files, counts.values,
                       journal.dry_run ? "would be written" : "written");
}

Status claim_apply_journal(std::string_view path) {
    fs::File claim = KX_TRY(fs::File::open(path, fs::File::Mode::CreateNew));
    KX_TRY(claim.close());
    if (const std::string backups = backup_folder(path); fs::exists(backups)) {
        (void)fs::remove_file(path);
        return fail("{} already exists", backups);
    }
    return {};
}

Result<Journal> read_apply_journal(std::string_view path) {
    std::string text = KX_TRY_CTX(fs::read_document(path, kDocumentLimit), "cannot read journal {}", path);
    return with_context(deserialize_journal(text), "journal is not readable");
}

std::string backup_folder(std::string_view journal_path) { return fmt::format("{}.before", journal_path); }

std::string backup_path(std::string_view journal_path, std::string_view target) {
    return winpath::join(backup_folder(journal_path), sha256_bytes_hex(target));
}

}  // namespace kibrax::bundle
