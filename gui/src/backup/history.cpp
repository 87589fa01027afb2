// History commands: the log's entries, its clearing, the images it knows and
// the undo of a program move from its entry.
#include "main/commands.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "history/data_dir.h"
#include "history/history.h"
#include "main/job_history.h"
#include "platform/fs.h"
#include "relocate/move_undo.h"
#include "util/format.h"

namespace kibrax::gui {

using nlohmann::json;

namespace {

json entry_view(const Entry& e) {
    json undo = nullptr;
    if (e.undo.has_value())
        undo = {{"exists", fs::is_file(e.undo->journal)}, {"journal", e.undo->journal}, {"kind", e.undo->kind}};
    return {{"detail", e.detail},
            {"id", e.id},
            {"kind", history_kind_str(e.kind)},
            {"kind_label", history_kind_label(e.kind)},
            {"ok", e.ok},
            {"title", e.title},
            {"ts", e.ts},
            {"undo", std::move(undo)},
            {"when", format_utc_minutes(e.ts)}};
}

json detail_key(const json& detail, const char* key) {
    auto it = detail.find(key);
    return it == detail.end() ? json(nullptr) : *it;
}

// The file an image, volume or profile entry names, when it is still there.
bool names_existing_file(const Entry& e) {
    if (e.kind != HistoryKind::Image && e.kind != HistoryKind::Volume && e.kind != HistoryKind::Profile) return false;
    if (!e.detail.is_object()) return false;
    auto path = e.detail.find("path");
    return path != e.detail.end() && path->is_string() && fs::is_file(path->get_ref<const std::string&>());
}

}  // namespace

Answer cmd_history_list(CommandContext& c) {
    const uint64_t limit = KX_TRY(c.args.unsigned64("limit"));
    const HistoryCounts counts = history_counts();
    json entries = json::array();
    // A limit is read from the end of the log; 0 lists every entry.
    for (const Entry& e : history_read(static_cast<size_t>(limit))) entries.push_back(entry_view(e));
    return answer_json(json{{"dir", data_dir()},
                            {"entries", std::move(entries)},
                            {"file", history_path()},
                            {"totals", {{"total", counts.entries}, {"undoable", counts.with_undo}}}});
}

Answer cmd_history_clear(CommandContext& c) {
    const uint64_t days = KX_TRY(c.args.unsigned64("olderThanDays"));
    const PruneResult r = KX_TRY(history_prune(days));
    return answer_json(json{{"descartadas", r.discarded}, {"removidas", r.removed}, {"restantes", r.kept}});
}

Answer cmd_image_history(CommandContext&) {
    // Only the entries kept are held, newest first.
    std::vector<json> kept;
    history_visit([&](Entry&& e) {
        if (!names_existing_file(e)) return;
        kept.push_back({{"bytes", detail_key(e.detail, "bytes")},
                       {"created", detail_key(e.detail, "created")},
                       {"files", detail_key(e.detail, "files")},
                       {"id", e.id},
                       {"kind", history_kind_str(e.kind)},
                       {"path", detail_key(e.detail, "path")},
                       {"source", detail_key(e.detail, "source")},
                       {"when", format_utc_minutes(e.ts)}});
    });
    json out = json::array();
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(std::move(*it));
    return answer_json(out);
}

Answer cmd_history_undo(CommandContext& c) {
    const std::string id = KX_TRY(c.args.text("id"));
    const bool apply = KX_TRY(c.args.boolean("apply"));

    std::unique_lock<std::mutex> one_undo(undo_lock(), std::defer_lock);
    if (apply) one_undo.lock();
    const std::optional<Entry> entry = history_find(id);
    if (!entry.has_value()) return fail("entrada não encontrada no histórico");
    if (!entry->undo.has_value()) return fail("esta entrada não tem desfazer");
    if (entry->undo->kind != "unmove") return fail("desfazer '{}' ainda não é suportado", entry->undo->kind);
    const std::string& journal = entry->undo->journal;
    // A second undo would copy the program back over what the first one
    // restored; the entry written by the first says it is done (and its
    // journal is retired).
    if (history_undone_by(id).has_value()) return fail("esta entrada já foi desfeita");
    if (!fs::is_file(journal)) return fail("o registro {} não existe mais: sem ele não há como voltar", journal);

    const relocate::MoveUndoReport r = KX_TRY(relocate::undo_move(journal, !apply));
    const std::string summary = relocate::undo_summary_text(r);
    std::vector<std::string> problems = r.warnings;
    if (apply) {
        json detail = {{"journal", journal},
                       {"nao_encontradas", r.missing},
                       {"origem_existe", r.old_exists},
                       {"problemas", r.warnings},
                       {"restauradas", r.restored}};
        // Only an undo that finished closes the entry; one that stopped can
        // be run again.
        if (r.finished) detail["desfeito"] = id;
        Result<Entry> recorded = record_history(HistoryKind::Unmove, fmt::format("{} ({})", summary, entry->title),
                                                r.warnings.empty(), detail, std::nullopt);
        // The undo is done: failing the call would invite a second one. The
        // answer says that the log could not be written.
        if (!recorded.has_value()) {
            report_history_failure(recorded.error());
            problems.push_back(history_failure_text(recorded.error()));
        }
    }
    return answer_json(json{{"aplicado", apply},
                            {"journal", journal},
                            {"nao_encontradas", r.missing},
                            {"origem_existe", r.old_exists},
                            {"problemas", std::move(problems)},
                            {"referencias", r.restored},
                            {"resumo", summary},
                            {"terminado", r.finished}});
}

}  // namespace kibrax::gui
