// Reading and writing apply journals through the typed-record layer.
#include "bundle/journal.h"

#include <cerrno>

#include <fmt/format.h>

#include "history/journal_path.h"
#include "platform/file_version.h"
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

namespace {

// An empty file at path is a claim an older run made and never wrote into:
// it is moved aside and dropped, unless what was moved is not that file
// (another apply put its journal there meanwhile), which goes back.
Status take_over_empty_claim(std::string_view path) {
    const std::optional<fs::FileVersion> empty = fs::version_at(path);
    if (!empty.has_value() || empty->size != 0) return fail("{} already exists", path);
    const std::string aside = fmt::format("{}.kibrax-claimed", path);
    KX_TRY(fs::rename_new(path, aside));
    if (const std::optional<fs::FileVersion> moved = fs::version_at(aside); !moved.has_value() || moved->device != empty->device ||
                                                                           moved->inode != empty->inode || moved->size != 0) {
        (void)fs::rename_new(aside, path);
        return fail("{} already exists", path);
    }
    return fs::remove_file(aside);
}

}  // namespace

Status claim_apply_journal(const Journal& first, std::string_view path) {
    const std::string backups = backup_folder(path);
    if (fs::exists(backups)) return fail("{} already exists", backups);
    if (fs::exists(path)) KX_TRY(take_over_empty_claim(path));
    const std::string text = serialize_journal(first);
    fs::File temp = KX_TRY(fs::File::create_beside(path));
    const std::string temp_path = temp.path();
    auto put = [&]() -> Status {
        KX_TRY(temp.write_all(text.data(), text.size()));
        KX_TRY(temp.sync());
        KX_TRY(temp.close());
        Status placed = fs::rename_new(temp_path, path);
        if (!placed.has_value() && placed.error().os_code() == EEXIST) return fail("{} already exists", path);
        return placed;
    };
    if (Status done = put(); !done.has_value()) {
        (void)temp.close();
        (void)fs::remove_file(temp_path);
        return done;
    }
    // A backup folder made meanwhile is another run's: the claim goes back.
    if (fs::exists(backups)) {
        (void)fs::remove_file(path);
        return fail("{} already exists", backups);
    }
    return {};
}

Result<Journal> read_apply_journal(std::string_view path) {
    if (is_retired_journal_name(path)) return fail(Error(std::string(kJournalAlreadyUndone)));
    std::string text = KX_TRY_CTX(fs::read_document(path, fs::kBundleDocumentLimit), "cannot read journal {}", path);
    // A claim that nothing was written into: nothing was applied.
    if (text.empty()) return Journal{std::string(kJournalSchema), {}, 0, {}, false, {}, {}};
    return with_context(deserialize_journal(text), "journal is not readable");
}

std::string backup_folder(std::string_view journal_path) { return fmt::format("{}.before", journal_path); }

std::string backup_path(std::string_view journal_path, std::string_view target) {
    return winpath::join(backup_folder(journal_path), sha256_bytes_hex(target));
}

}  // namespace kibrax::bundle
