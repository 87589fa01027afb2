// Dead-PC rescue, product-key and report commands.
#include "main/commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "main/job_history.h"
#include "main/long_job.h"
#include "main/outputs.h"
#include "passport/product_keys.h"
#include "passport/report.h"
#include "passport/summary.h"
#include "rescue/offline_passport.h"
#include "rescue/offline_scan.h"
#include "transfer/destination.h"
#include "util/format.h"
#include "util/json.h"
#include "platform/process.h"
#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax::gui {

// Reads a Windows installation below a given root, copies folders out of it, and produces
// passports, reports and product-key lists. The offline scan feeds two commands: one returns it as
// JSON, the other builds a passport from it and reports a summary. The folder copy runs as a long
// job and is the one command here that adds a history entry. Commands that write to a path from
// the page check that path before they do the work.
Answer cmd_rescue_scan(CommandContext& c) {
    const std::string root = KX_TRY(c.args.text("root"));
    const rescue::OfflineScan scan = KX_TRY(rescue::scan_offline_windows(root));
    return answer_json(kibrax::json::to_ordered_value(scan));
}

Answer cmd_rescue_folder(CommandContext& c) {
    const std::string src = KX_TRY(c.args.text("src"));
    const std::string dst = KX_TRY(c.args.text("dst"));
    KX_TRY(transfer::require_full_destination(dst));
    // From here on the derived target stands for the destination: the copy, the history entry
    // (under dst) and the answer use it, not the folder the page sent.
    const std::string target = rescue::rescue_target(src, dst);
    // Uses the same stop kind as the volume jobs, but names no progress event.
    const LongJobSpec spec{.stop_by = StopBy::VolumeStop};
    const transfer::TransferStats stats = KX_TRY(run_long_job(c.app, spec, [&](LongJob& job) {
        return rescue::rescue_copy_folder(winpath::resolve_dots(src), target, job.stop(), {});
    }));
    // A copy that ends with errors or is cancelled is still recorded, marked as not successful.
    // For example, 500 files copied with one error gives a failed entry that keeps its counts. A
    // job that fails outright has already returned above and leaves no entry.
    record_job_history(HistoryKind::Transfer,
                       fmt::format("resgate offline {} -> {} ({} arquivo(s), {})", src, target, stats.files,
                                   format_bytes(stats.bytes)),
                       stats.errors.empty() && !stats.cancelled,
                       nlohmann::json{{"bytes", stats.bytes}, {"dst", target}, {"errors", stats.errors},
                                      {"files", stats.files}, {"src", src}, {"verified", stats.verified}});
    return answer_json(nlohmann::json{{"bytes", stats.bytes}, {"cancelled", stats.cancelled}, {"errors", stats.errors},
                                      {"files", stats.files}, {"skipped", stats.skipped}, {"target", target},
                                      {"verified", stats.verified}});
}

Answer cmd_rescue_passport(CommandContext& c) {
    const std::string root = KX_TRY(c.args.text("root"));
    const std::string out = KX_TRY(c.args.text("out"));
    // Checked ahead of the scan, so a refused output path costs no scan.
    KX_TRY(require_full_output(out));
    const rescue::OfflineScan scan = KX_TRY(rescue::scan_offline_windows(root));
    const passport::Passport p = KX_TRY(rescue::offline_passport(scan, out));
    return answer_json(nlohmann::json{{"os", p.os}, {"path", out}, {"programs", p.programs.size()},
                                      {"summary", passport::passport_summary(p)}});
}

namespace {

// Turns empty or blank text into an absent value, so a field left blank on the page counts as not
// given. Other text is returned unchanged, including any spaces around it.
std::optional<std::string> unless_blank(std::optional<std::string> text) {
    if (text.has_value() && is_blank(*text)) return std::nullopt;
    return text;
}

// Only a page is handed to the default program: the path comes from the
// page, and another extension could make the shell run a program.
bool is_report_page(std::string_view path) {
    // Lowercased first so that REPORT.HTML passes. The end of the name decides, so report.html.exe
    // does not.
    const std::string lower = winpath::ascii_lower(path);
    return lower.ends_with(".html") || lower.ends_with(".htm");
}

}  // namespace

Answer cmd_report_generate(CommandContext& c) {
    const std::string out = KX_TRY(c.args.text("out"));
    // KX_TRY runs inside unless_blank: a value of the wrong type still fails the command, and
    // blank text alone is dropped.
    auto brand = unless_blank(KX_TRY(c.args.optional_text("brand")));
    auto passport_path = unless_blank(KX_TRY(c.args.optional_text("passportPath")));
    const bool open_after = KX_TRY(c.args.boolean("openAfter"));
    KX_TRY(require_full_output(out));
    passport::ReportRequest req{.title = std::nullopt, .brand = std::move(brand),
                                .passport_path = std::move(passport_path), .history_limit = 0};
    const std::string written = KX_TRY(passport::write_report(req, out));
    // Tests the path write_report returned, not the one requested. A report with another extension
    // is still written and answered; it is just not opened.
    if (open_after && is_report_page(written)) {
        // FileProtocolHandler opens the page with the program registered for it. The start is
        // detached, so the command does not wait for that program to close.
        platform::Command cmd{.program = "rundll32", .args = {"url.dll,FileProtocolHandler", written},
                              .window = platform::Window::Shown};
        (void)platform::start_detached(cmd);  // nothing of the outcome is read
    }
    return answer_json(nlohmann::json{{"path", written}});
}

Answer cmd_keys_find(CommandContext& c) {
    const bool reveal = KX_TRY(c.args.boolean("reveal"));
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : passport::product_keys()) {
        // Stays in place when the entry has no value. The found flag carries the same fact, so the
        // page need not compare this text.
        std::string value = "não encontrado";
        // The whole "reveal or Product ID" test is the condition of the choice, as || binds
        // tighter than ?:. A Product ID is therefore shown in full even with reveal off, while
        // other values are masked.
        if (e.value.has_value())
            value = reveal || e.source.find("Product ID") != std::string::npos ? *e.value
                                                                               : passport::mask_product_key(*e.value);
        out.push_back({{"found", e.value.has_value()}, {"note", e.note}, {"source", e.source}, {"value", value}});
    }
    return answer_json(out);
}

Answer cmd_keys_save(CommandContext& c) {
    const std::string folder = KX_TRY(c.args.text("folder"));
    KX_TRY(require_full_output(folder));
    const std::string path = winpath::join(folder, passport::kKeysFileName);
    KX_TRY(transfer::make_output_folder(path));
    // The keys are read again here, so saving does not depend on an earlier cmd_keys_find.
    KX_TRY(passport::write_keys_file(path, passport::product_keys()));
    return answer_json(nlohmann::json{{"path", path}});
}

}  // namespace kibrax::gui
