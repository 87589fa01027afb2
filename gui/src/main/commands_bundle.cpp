// Bundle commands: pack a plan, inspect a bundle, apply it, roll an apply back.
#include "main/commands.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "bundle/apply.h"
#include "bundle/plan_text.h"
#include "bundle/verify.h"
#include "bundle/writer.h"
#include "main/long_job.h"
#include "main/outputs.h"
#include "main/stop_flags.h"
#include "platform/fs.h"
#include "platform/winpath.h"

namespace kibrax::gui {

namespace {

// The value starts as json::array(), so a bundle without locked files still gives the page an
// empty list; a plain json value would stay null when nothing is pushed into it. Inspecting and
// packing both use this function, which keeps their "locked" lists in one shape.
nlohmann::json locked_files_json(const std::vector<bundle::LockedEntry>& locked) {
    nlohmann::json out = nlohmann::json::array();
    for (const bundle::LockedEntry& e : locked) out.push_back({{"by", e.locked_by}, {"rel", e.rel}});
    return out;
}

// Each item carries its id beside its readable line, both taken from the same item, so the text
// shown and the id always belong together. An app without a version gets JSON null under
// "version", not an empty string or a missing key.
nlohmann::json bundle_app_json(const bundle::PlannedApp& app) {
    nlohmann::json items = nlohmann::json::array();
    for (const bundle::Item& item : app.items)
        items.push_back({{"id", bundle::item_id(item)}, {"what", bundle::plan_item_line(item)}});
    return {{"items", std::move(items)},
            {"name", app.name},
            {"version", app.version.has_value() ? nlohmann::json(*app.version) : nlohmann::json(nullptr)}};
}

// The control of an apply or a rollback: it runs beside every other job,
// and only the bundle pane's Stop (bundle_stop) ends it.
bundle::RunControl bundle_control(LongJob& job) {
    // The progress callback holds a reference to the job's event sender, so the control must not
    // outlive the job. Both callers build it inside the job's function and drop it when that
    // function returns.
    bundle::RunControl control;
    control.stop = job.stop();
    // A run entering its next phase says so at once; within a phase the
    // events are throttled.
    control.progress = [&events = job.progress(),
                        phase = std::optional<bundle::RunPhase>()](const bundle::RunProgress& p) mutable {
        const nlohmann::json payload{{"bytes", p.bytes},
                                     {"bytesTotal", p.bytes_total},
                                     {"done", p.done},
                                     {"phase", bundle::phase_name(p.phase)},
                                     {"phaseDone", p.phase_done},
                                     {"phaseTotal", p.phase_total},
                                     {"total", p.total}};
        // The remembered phase starts empty, and an empty optional differs from any phase, so the
        // very first event also goes out at once. For phases A, A, B the calls are send_now,
        // offer, send_now. The lambda is mutable because it changes this memory between calls.
        if (phase != p.phase) {
            phase = p.phase;
            events.send_now(payload);
        } else {
            events.offer(payload);
        }
    };
    return control;
}

}  // namespace

Answer cmd_inspect_bundle(CommandContext& c) {
    const std::string path = KX_TRY(c.args.text("path"));
    const bundle::BundleCheck check = KX_TRY(bundle::bundle_info(path));
    nlohmann::json apps = nlohmann::json::array();
    for (const bundle::PlannedApp& app : check.bundle.plan.apps) apps.push_back(bundle_app_json(app));
    // Files that are missing or do not match make a successful answer with "ok" false, not a
    // failed command. With one mismatched file and none missing, the page gets mismatch 1, missing
    // 0 and ok false. Only the counts are sent, not the names.
    return answer_json(nlohmann::json{{"apps", std::move(apps)},
                                      {"checked", check.checked},
                                      {"engine", check.bundle.engine},
                                      {"locked", locked_files_json(check.bundle.locked)},
                                      {"mismatch", check.mismatched.size()},
                                      {"missing", check.missing.size()},
                                      {"ok", check.mismatched.empty() && check.missing.empty()},
                                      {"schema", check.bundle.schema},
                                      {"source_pc", check.bundle.plan.source.host},
                                      {"source_user", check.bundle.plan.source.user},
                                      {"summary", bundle::bundle_summary(check.bundle)}});
}

Answer cmd_rollback_journal(CommandContext& c) {
    const std::string path = KX_TRY(c.args.text("path"));
    const bool for_real = KX_TRY(c.args.boolean("forReal"));
    // The job's function returns just the report, so whether the run was stopped comes out through
    // this variable, captured by reference.
    bool stopped = false;
    const LongJobSpec spec{.stop_by = StopBy::BundleStop, .event = "bundle-rollback-progress"};
    const bundle::RollbackReport report = KX_TRY(run_long_job(c.app, spec, [&](LongJob& job) {
        bundle::RunControl control = bundle_control(job);
        Result<bundle::RollbackReport> rolled_back = bundle::bundle_rollback(path, !for_real, control);
        // This has to be copied after the rollback has returned and before the function ends: the
        // control is local to it and goes away with it.
        stopped = control.stopped;
        return rolled_back;
    }));
    return answer_json(nlohmann::json{{"dry_run", !for_real},
                                      {"not_undone", report.not_undone},
                                      {"stopped", stopped},
                                      {"undone", report.undone},
                                      {"warnings", report.warnings}});
}

Answer cmd_pack_plan(CommandContext& c) {
    const std::string plan_json = KX_TRY(c.args.text("planJson"));
    const std::string out = KX_TRY(c.args.text("out"));
    // The plan is JSON text inside a text: reading the arguments already
    // turned its names' byte characters into bytes, which the plan reader
    // takes back from their characters.
    const bundle::Plan plan = KX_TRY(bundle::deserialize_plan(json::encode_text(plan_json)));
    // Refused before any folder is made for it.
    KX_TRY(bundle::check_bundle_output(out));
    // An output given as a bare file name has no parent, and then no folder is created.
    if (const std::string parent = winpath::parent(out); !parent.empty()) KX_TRY(fs::create_dirs(parent));
    const bundle::Bundle written = KX_TRY(bundle::build_bundle(plan, out));
    // Reads the finished bundle back from its path. "verified", "mismatch" and "missing" therefore
    // describe the written file, while "files", "registry" and "locked" come from what the writer
    // returned.
    const bundle::BundleCheck check = KX_TRY(bundle::bundle_info(out));
    return answer_json(nlohmann::json{{"files", written.files.size()},
                                      {"locked", locked_files_json(written.locked)},
                                      {"mismatch", check.mismatched.size()},
                                      {"missing", check.missing.size()},
                                      {"path", out},
                                      {"registry", written.registry.size()},
                                      {"summary", bundle::bundle_summary(written)},
                                      {"verified", check.checked},
                                      {"warnings", written.plan.warnings}});
}

Answer cmd_apply_bundle(CommandContext& c) {
    const std::string path = KX_TRY(c.args.text("path"));
    const bool for_real = KX_TRY(c.args.boolean("forReal"));
    // The path is held to the full-output rule only for a real apply; a dry run passes it on
    // without that check.
    const std::string journal_path = KX_TRY(c.args.text("journal"));
    // An empty journal is the apply's own refusal.
    if (for_real && !journal_path.empty()) KX_TRY(require_full_output(journal_path));
    bool stopped = false;
    const LongJobSpec spec{.stop_by = StopBy::BundleStop, .event = "bundle-apply-progress"};
    const bundle::Journal journal = KX_TRY(run_long_job(c.app, spec, [&](LongJob& job) {
        bundle::RunControl control = bundle_control(job);
        Result<bundle::Journal> applied = bundle::bundle_apply(path, !for_real, journal_path, control);
        // As in the rollback, the flag is taken from the control once the run is over, because the
        // journal is all the job hands back.
        stopped = control.stopped;
        return applied;
    }));
    const bundle::ApplyCounts counts = bundle::apply_counts(journal);
    // "dry_run" is what the journal says of itself, not the request's flag turned round. "steps"
    // is the length of the journal's step list, while "files" and "registry_values" are counted
    // from the journal by apply_counts.
    return answer_json(nlohmann::json{{"dry_run", journal.dry_run},
                                      {"files", counts.files},
                                      {"journal", journal_path},
                                      {"registry_values", counts.values},
                                      {"skipped", journal.skipped},
                                      {"steps", journal.steps.size()},
                                      {"stopped", stopped},
                                      {"summary", bundle::apply_summary(journal)}});
}

// One call serves both applies and rollbacks, since both run under StopBy::BundleStop. The null
// answer does not tell whether anything was running; a run that was stopped says so in the
// "stopped" field of its own answer.
Answer cmd_bundle_stop(CommandContext&) {
    BundleStops.stop_all();
    return answer_null();
}

}  // namespace kibrax::gui
