// Environment pack commands: the catalogue of this PC, the export of chosen
// items into a pack folder, the inspection of a pack and its restore.
#include "main/commands.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "main/job_history.h"
#include "main/long_job.h"
#include "packs/catalogue.h"
#include "packs/export.h"
#include "packs/preview.h"
#include "packs/restore.h"
#include "transfer/destination.h"
#include "util/format.h"
#include "util/json.h"

namespace kibrax::gui {

namespace {

// Keeps the fields in the record's declared order; a plain nlohmann::json would sort them.
template <class Record>
Answer answer_record(const Record& r) {
    return answer_json(kibrax::json::to_ordered_value(r));
}

// The catalogue items whose id was chosen and that exist here, in catalogue order.
std::vector<packs::PackItem> select_pack_items(const std::vector<packs::PackItem>& catalogue,
                                               const std::vector<std::string>& ids) {
    // A set makes repeated ids harmless and leaves unknown ones without effect: ids b, a, b, x
    // against a catalogue of a, b, c, all existing, select a and then b, each once.
    const std::set<std::string> wanted(ids.begin(), ids.end());
    std::vector<packs::PackItem> out;
    for (const auto& it : catalogue)
        if (it.exists && wanted.contains(it.id)) out.push_back(it);
    return out;
}

}  // namespace

// Lists the catalogue unfiltered, items that do not exist here included; the export is where those
// are dropped.
Answer cmd_packs_scan(CommandContext&) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& it : packs::pack_catalogue()) out.push_back(kibrax::json::to_ordered_value(it));
    return answer_json(out);
}

// The destination and the selection are both settled before the job starts. An export that returns
// an error leaves through KX_TRY with no history entry, while one that was cancelled or met errors
// on single items still returns a report and is logged.
Answer cmd_packs_export(CommandContext& c) {
    const auto ids = KX_TRY(c.args.text_list("itemIds"));
    const std::string dst = KX_TRY(c.args.text("dst"));
    KX_TRY(transfer::require_full_destination(dst));
    // The choice is matched against the catalogue as it is now, so an id from an earlier scan
    // whose item no longer exists falls out. If nothing is left, the call is refused.
    const auto items = select_pack_items(packs::pack_catalogue(), ids);
    if (items.empty()) return fail("nenhum pack válido selecionado");
    // Only an export that will run stops the long job before it.
    const LongJobSpec spec{.stop_by = StopBy::VolumeStop, .event = "packs-export-progress"};
    const packs::PackExportReport rep = KX_TRY(run_long_job(c.app, spec, [&](LongJob& job) {
        return packs::run_pack_export(items, dst, job.stop(), [&](const packs::PackExportProgress& p) {
            job.progress().offer(nlohmann::json{{"bytes_done", p.bytes_done}, {"bytes_total", p.bytes_total},
                                                {"current", p.current},       {"files_done", p.files_done},
                                                {"item", p.item},             {"items_done", p.items_done},
                                                {"items_total", p.items_total}});
        });
    }));
    nlohmann::json detail = {{"bytes", rep.bytes},   {"cancelled", rep.cancelled},
                             {"dst", dst},           {"errors", rep.errors},
                             {"files", rep.files},   {"items_exported", rep.items_exported}};
    // The entry is ok only when there are no errors and the run was not cancelled: a cancelled
    // export with zero errors is logged as not ok, and cancelled in the detail tells why.
    record_job_history(HistoryKind::Transfer,
                       fmt::format("packs exportados -> {} ({} item(ns), {} arquivo(s), {})", dst, rep.items_exported,
                                   rep.files, format_bytes(rep.bytes)),
                       rep.errors.empty() && !rep.cancelled, std::move(detail));
    return answer_record(rep);
}

Answer cmd_packs_inspect(CommandContext& c) {
    const std::string path = KX_TRY(c.args.text("path"));
    return answer_record(KX_TRY(packs::run_pack_inspect(path)));
}

// The ids are not matched here as they are in the export: pack_restore gets them as they came, an
// empty list included.
Answer cmd_packs_restore(CommandContext& c) {
    const std::string path = KX_TRY(c.args.text("path"));
    const auto ids = KX_TRY(c.args.text_list("ids"));
    const bool for_real = KX_TRY(c.args.boolean("forReal"));
    // No event is named because pack_restore takes no progress callback; the page learns the
    // result from the answer alone.
    const LongJobSpec spec{.stop_by = StopBy::VolumeStop, .dry_run = !for_real};
    const packs::PackRestoreReport rep = KX_TRY(run_long_job(c.app, spec, [&](LongJob& job) {
        return packs::pack_restore(path, ids, !for_real, job.stop());
    }));
    // A dry run returns the same kind of report but changes nothing worth logging, so only a real
    // restore gets an entry.
    if (for_real) {
        nlohmann::json detail = {{"bytes", rep.bytes},
                                 {"errors", rep.errors},
                                 {"extensions_installed", rep.extensions_installed},
                                 {"files", rep.files},
                                 {"items_restored", rep.items_restored},
                                 {"pack", path},
                                 {"ssh_acl_applied", rep.ssh_acl_applied},
                                 {"steam_registered", rep.steam_registered},
                                 {"verified", rep.verified},
                                 {"warnings", rep.warnings}};
        // Only errors decide ok. A restore with no errors and three warnings is logged as ok, with
        // the warnings kept in the detail.
        record_job_history(HistoryKind::Transfer,
                           fmt::format("pack restaurado de {} ({} item(ns), {} arquivo(s), {})", path,
                                       rep.items_restored, rep.files, format_bytes(rep.bytes)),
                           rep.errors.empty(), std::move(detail));
    }
    return answer_record(rep);
}

}  // namespace kibrax::gui
