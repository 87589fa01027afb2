// Program move commands: plan, run, undo, cancel, risk check, launch test, icons.
#include "main/commands.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "history/history.h"
#include "icons/icon_url.h"
#include "main/job_history.h"
#include "main/long_job.h"
#include "main/machine_info.h"
#include "main/move_jobs.h"
#include "main/progress.h"
#include "main/selection.h"
#include "main/stop_flags.h"
#include "platform/fs.h"
#include "platform/winpath.h"
#include "history/journal_path.h"
#include "relocate/launch_test.h"
#include "relocate/main_exe.h"
#include "relocate/move_plan.h"
#include "relocate/move_run.h"
#include "relocate/move_undo.h"
#include "util/clock.h"
#include "util/format.h"

namespace kibrax::gui {

using nlohmann::json;

namespace {


// The plan and the run both translate the request here and differ only in plan_only, so the plan
// shown is worked out under the same options as the move. An option added to the request has to be
// copied here to reach either of them.
relocate::MoveOptions move_options(const MoveRequest& req, bool plan_only) {
    relocate::MoveOptions o;
    o.from = req.from;
    o.verify = req.verify;
    o.delete_source = req.delete_source;
    o.fix_configs = req.fix_configs;
    o.plan_only = plan_only;
    o.resume = req.resume;
    o.create_junction = req.create_junction;
    return o;
}

// The journal path is passed in by the caller and shown beside the plan. A registry value with an
// empty name is the key's default value, so it is shown as "(padrão)" instead of a blank. The
// lists start as arrays and stay empty lists when the plan has nothing of that kind.
json plan_view(const relocate::MovePlan& plan, const std::string& journal) {
    json registry = json::array();
    for (const relocate::RegRef& r : plan.registry)
        registry.push_back({{"where", r.hive + "\\" + r.path},
                            {"name", r.name.empty() ? std::string("(padrão)") : r.name},
                            {"old", r.old_value},
                            {"new", r.new_value}});
    json shortcuts = json::array();
    for (const relocate::ShortcutRef& s : plan.shortcuts) shortcuts.push_back({{"lnk", s.lnk}, {"new", s.new_target}});
    json links = json::array();
    for (const relocate::LinkRef& l : plan.links) links.push_back({{"link", l.link}, {"new", l.new_target}});
    json configs = json::array();
    for (const relocate::ConfigRef& c : plan.configs)
        configs.push_back({{"file", c.file}, {"occurrences", c.occurrences}});
    return {{"app", plan.app},           {"old_root", plan.old_root}, {"new_root", plan.new_root},
            {"files", plan.files},       {"bytes", plan.bytes},       {"registry", std::move(registry)},
            {"shortcuts", std::move(shortcuts)}, {"links", std::move(links)}, {"configs", std::move(configs)},
            {"warnings", plan.warnings}, {"journal", journal}};
}

// Carries errors and warnings in full, because an outcome that came back with errors is still
// reported as an entry of its own and not as a failed command.
json run_entry(const relocate::MoveOutcome& o) {
    return {{"app", o.app},
            {"old_root", o.old_root},
            {"new_root", o.new_root},
            {"files", o.files},
            {"bytes", o.bytes},
            {"verified", o.verified},
            {"registry_written", o.registry_written},
            {"shortcuts_written", o.shortcuts_written},
            {"links_written", o.links_written},
            {"configs_written", o.configs_written},
            {"source_deleted", o.source_deleted},
            {"junction_created", o.junction_created},
            {"errors", o.errors},
            {"warnings", o.warnings},
            {"journal", o.journal}};
}

// The keys are in Portuguese, unlike those sent to the page by run_entry. The journal is not among
// them: it goes into the history entry through its Undo.
json move_history_detail(const relocate::MoveOutcome& o) {
    return {{"de", o.old_root},
            {"para", o.new_root},
            {"arquivos", o.files},
            {"bytes", o.bytes},
            {"verificados", o.verified},
            {"registro", o.registry_written},
            {"atalhos", o.shortcuts_written},
            {"configs", o.configs_written},
            {"origem_apagada", o.source_deleted},
            {"erros", o.errors}};
}

std::string_view level_text(relocate::Level level) {
    switch (level) {
        case relocate::Level::blocker: return "blocker";
        case relocate::Level::attention: return "attention";
        case relocate::Level::info: return "info";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new level is not handled.
    return "info";
}

std::string_view verdict_text(relocate::MoveVerdict verdict) {
    switch (verdict) {
        case relocate::MoveVerdict::ready: return "ready";
        case relocate::MoveVerdict::withcare: return "withcare";
        case relocate::MoveVerdict::donotmove: return "donotmove";
    }
    return "ready";
}

// The folder the risk rules look at: the one given, else the program's own.
std::optional<std::string> risk_root(const scan::InstalledProgram& p, const std::optional<std::string>& from) {
    if (from.has_value()) return from;
    return scan::find_install_dir(p);
}

relocate::RiskReport assess(const scan::InstalledProgram& p, const std::optional<std::string>& root) {
    // Without a folder there is nothing to walk, so the rules get size 0 and default facts and can
    // judge only by the program's own entry.
    if (!root.has_value()) return relocate::check_relocation_risk(p, std::nullopt, 0, relocate::RiskFacts{});
    // The same deep walk as the risk check command, so that a program the
    // page was told not to move is never moved.
    const relocate::RiskFacts facts = relocate::risk_facts(p, *root, relocate::RiskWalk::Deep);
    return relocate::check_relocation_risk(p, root, facts.size_bytes, facts);
}

// The separator goes between parts only: two parts with "; " give "a; b", one part comes back
// unchanged and an empty list gives an empty text.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string move_journal_path(std::string_view program_name) {
    // Only picks a name, for planning; a real run uses claim_move_journal_path, which takes the
    // name on disk as well.
    return run_journal_path("move", program_name, default_folder(), unix_now(), JournalClaim::NameOnly);
}

std::string claim_move_journal_path(std::string_view program_name) {
    return run_journal_path("move", program_name, default_folder(), unix_now(), JournalClaim::Claim);
}

// Planning writes no journal, so two programs of the same name can be offered the same free path.
// This object remembers the paths it has handed out, so one object must serve the whole plan. When
// x.json comes back three times, the results are x.json, x-2.json and x-3.json.
std::string JournalNames::next(std::string_view program_name) {
    const auto given = [&](const std::string& p) {
        // Letter case is ignored because Windows treats paths that differ only in case as the same
        // file.
        return std::any_of(given_.begin(), given_.end(),
                           [&](const std::string& g) { return winpath::iequals_ascii(g, p); });
    };
    std::string path = move_journal_path(program_name);  // free on disk, ends in ".json"
    if (given(path)) {
        // Cuts the five characters of ".json". Each try is built from this stem and not from the
        // previous try, so the third name is x-3.json and not x-2-3.json.
        const std::string stem = path.substr(0, path.size() - 5);
        for (int n = 2;; ++n) {
            path = fmt::format("{}-{}.json", stem, n);
            // A numbered name did not come from move_journal_path, so the disk is checked here,
            // both for the journal and for a ".files" companion beside it.
            if (!given(path) && !fs::exists(path) && !fs::exists(path + ".files")) break;
        }
    }
    given_.push_back(path);
    return path;
}

// The history stores a move's journal in this form and move_undo_job looks it up in the same form,
// so a relative path finds its entry as long as the working folder is the same. With C:\work as
// the working folder, j.json becomes C:\work\j.json. If that folder cannot be read, the text comes
// back unchanged.
std::string absolute_path(std::string_view path) {
    if (winpath::is_absolute(path)) return std::string(path);
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return std::string(path);
    return winpath::join(fs::windows_path(cwd.string()), path);
}

// Keeps the findings' order and drops those of the other levels; move_run_job builds its refusal
// text from the result.
std::vector<std::string> blocker_messages(const std::vector<relocate::RiskFinding>& findings) {
    std::vector<std::string> out;
    for (const relocate::RiskFinding& f : findings)
        if (f.level == relocate::Level::blocker) out.push_back(f.message);
    return out;
}

json move_progress_json(const std::string& app_name, const transfer::CopyProgress& progress) {
    return {{"app", app_name},
            {"files_done", progress.files_done},
            {"files_total", progress.files_total},
            {"bytes_done", progress.bytes_done},
            {"bytes_total", progress.bytes_total},
            {"current", progress.current}};
}

// "verdict" is a fixed word for the page's code and "summary" the text for the reader. "root" is
// null when no folder was found, as opposed to an empty text.
json risk_report_json(const relocate::RiskReport& report) {
    json findings = json::array();
    for (const relocate::RiskFinding& f : report.findings)
        findings.push_back({{"advice", f.advice}, {"code", f.code}, {"level", level_text(f.level)}, {"message", f.message}});
    return {{"app", report.app},
            {"findings", std::move(findings)},
            {"root", report.root.has_value() ? json(*report.root) : json(nullptr)},
            {"size_bytes", report.size_bytes},
            {"summary", relocate::risk_verdict_text(report)},
            {"verdict", verdict_text(report.verdict)}};
}

// ---------------------------------------------------------------- jobs

json move_plan_job(const std::vector<scan::InstalledProgram>& programs, const MoveRequest& req) {
    json plans = json::array();
    json errors = json::array();
    uint64_t need = 0;
    const relocate::MoveOptions options = move_options(req, true);
    // Lives across the whole loop, so that names already given to earlier programs are seen.
    JournalNames names;
    for (const scan::InstalledProgram& p : programs) {
        const std::string journal = names.next(p.name);
        Result<relocate::MovePlan> plan = relocate::plan_move(p, req.to, options, journal);
        if (!plan.has_value()) {
            // One program that cannot be planned does not end the others: its message goes to
            // "errors" and its bytes are not counted in the space needed.
            errors.push_back(fmt::format("{}: {}", p.name, plan.error().message()));
            continue;
        }
        json view = plan_view(*plan, journal);
        // The size is read back from the view, so the total is the sum of the sizes the page
        // shows. Renaming the "bytes" key in plan_view would break this line.
        need += view["bytes"].get<uint64_t>();
        plans.push_back(std::move(view));
    }
    // Adds a twentieth, rounded down: 1000 bytes become 1050, so a drive with 1040 free does not
    // fit. When the drive cannot be read, "free_bytes" and "fits" are both null, which the page
    // must not take for false.
    const uint64_t with_margin = need + need / 20;
    const std::optional<platform::DriveInfo> drive = relocate::check_free_space(req.to);
    return {{"plans", std::move(plans)},
            {"errors", std::move(errors)},
            {"need_bytes", need},
            {"need_with_margin", with_margin},
            {"free_bytes", drive.has_value() ? json(drive->free_bytes) : json(nullptr)},
            {"fits", drive.has_value() ? json(drive->free_bytes >= with_margin) : json(nullptr)},
            {"destination", req.to}};
}

Result<json> move_run_job(AppHandle& app, const std::vector<scan::InstalledProgram>& programs,
                          const MoveRequest& req, StopToken stop, const MoveRunHooks& hooks) {
    // All programs are assessed before the first one moves, so a single refusal ends the whole run
    // with nothing changed. The refused ones are gathered first, so that one message names them
    // all with their blockers.
    std::vector<std::string> refused;
    for (const scan::InstalledProgram& p : programs) {
        const std::optional<std::string> root = risk_root(p, req.from);
        // Without a folder the engine fails this program with its own message.
        if (!root.has_value()) continue;
        const relocate::RiskReport report = assess(p, root);
        if (report.verdict == relocate::MoveVerdict::donotmove)
            refused.push_back(fmt::format("{}: {}", p.name, join(blocker_messages(report.findings), "; ")));
    }
    if (!refused.empty()) return fail("não vou mover isso: {}", join(refused, "  |  "));

    const relocate::MoveOptions options = move_options(req, false);
    json results = json::array();
    // What the flag said when the last program's move came back: a stop
    // pressed after that has nothing left to stop.
    bool cancelled = false;
    for (size_t i = 0; i < programs.size(); ++i) {
        const scan::InstalledProgram& p = programs[i];
        // Catches a stop pressed between two programs. The programs not yet started get no entry
        // in the results.
        if (stop.stopped()) {
            cancelled = true;
            break;
        }
        // The run takes fresh names and claims them, so a journal can differ from the one shown in
        // the plan.
        const std::string journal = claim_move_journal_path(p.name);
        ProgressEvents events(app, "move-progress");
        const transfer::ProgressFn progress = [&](const transfer::CopyProgress& cp) {
            events.offer(move_progress_json(p.name, cp));
        };
        Result<relocate::MoveOutcome> moved = relocate::relocate_program(p, req.to, options, stop, journal, progress);
        // Closes this program's progress events before its result is recorded; the next program
        // gets a sender of its own.
        events.finish();
        cancelled = stop.stopped();
        if (!moved.has_value()) {
            // The move failed without an outcome, so the journal name claimed above is given back.
            // This short entry has only "app" and "errors", with "errors" a list as in a full
            // entry, and nothing is written to the history.
            release_journal_claim(journal);
            results.push_back({{"app", p.name}, {"errors", json::array({moved.error().message()})}});
        } else {
            const relocate::MoveOutcome& o = *moved;
            // An outcome with errors still takes this path: it is recorded as not ok, with its
            // undo, and its full entry goes to the page.
            const bool ok = o.errors.empty();
            // Whatever the move changed before it stopped is in its journal:
            // a failed or incomplete move can be undone too.
            const std::optional<Undo> undo = Undo{"unmove", absolute_path(o.journal)};
            const std::string title =
                fmt::format("{}  ->  {}  ({} arquivo(s), {})", o.app, o.new_root, o.files, format_bytes(o.bytes));
            (void)record_job_history(HistoryKind::Move, title, ok, move_history_detail(o), undo);
            results.push_back(run_entry(o));
        }
        // Runs after failed programs too; an unset hook is skipped.
        if (hooks.after_program) hooks.after_program(i);
    }
    return json{{"results", std::move(results)}, {"cancelled", cancelled}};
}

Result<json> run_move_command(AppHandle& app, const MoveRequest& req, const MoveRunHooks& hooks) {
    // The run's stop is taken before the selection is read, so a stop
    // pressed while the programs are being found is kept for the run; one
    // pressed before the run's call is not meant for it.
    return run_long_job(app, {.stop_by = StopBy::CancelMove}, [&](LongJob& job) -> Result<json> {
        // A program selected under two keys would otherwise come up twice in the run, the second
        // time after its folder had already moved.
        const std::vector<scan::InstalledProgram> programs = distinct_programs(resolve_selection(req.selection));
        if (hooks.after_resolve) hooks.after_resolve();
        // An empty selection is an error, not a run with no results.
        if (programs.empty()) return fail("nada selecionado");
        return move_run_job(app, programs, req, job.stop(), hooks);
    });
}

Result<json> move_undo_job(const std::string& journal, bool for_real) {
    // The lock covers the history check, the undo and the new history entry together. Were it
    // released sooner, two undos of one journal could both pass the check before either was
    // recorded. A dry run changes nothing and does not wait for it.
    std::unique_lock<std::mutex> one_undo(undo_lock(), std::defer_lock);
    if (for_real) one_undo.lock();
    // As from the history: a second undo would point the program back at a
    // place the first one already left, or that a later move has changed.
    const std::optional<Entry> moved = history_find_by_journal(absolute_path(journal));
    // This refusal applies to dry runs as well. A journal that the history does not know passes,
    // and is undone without an entry to mark.
    if (moved.has_value() && history_undone_by(moved->id).has_value()) return fail("esta entrada já foi desfeita");
    Result<relocate::MoveUndoReport> undone = relocate::undo_move(journal, !for_real);
    if (!undone.has_value()) return fail("{}", undone.error().message());
    const relocate::MoveUndoReport& r = *undone;
    const std::string summary = relocate::undo_summary_text(r);
    // A dry run leaves no trace in the history. The new entry counts as ok only when there are no
    // warnings, which is a separate question from whether the undo finished.
    if (for_real) {
        json detail = {{"journal", journal},
                       {"restauradas", r.restored},
                       {"nao_encontradas", r.missing},
                       {"origem_existe", r.old_exists},
                       {"problemas", r.warnings}};
        // Marks the move's entry as undone, as an undo from the history does,
        // so that the history offers no second undo of it; an undo that did
        // not finish leaves it open to be run again.
        if (moved.has_value() && r.finished) detail["desfeito"] = moved->id;
        (void)record_job_history(HistoryKind::Unmove, fmt::format("{} ({})", summary, journal), r.warnings.empty(),
                                 detail);
    }
    return json{{"restauradas", r.restored},
                {"nao_encontradas", r.missing},
                {"origem_existe", r.old_exists},
                {"problemas", r.warnings},
                {"resumo", summary},
                {"terminado", r.finished}};
}

json check_risk_job(const std::vector<scan::InstalledProgram>& programs, const std::optional<std::string>& from) {
    json reports = json::array();
    // Every program gets a report, even one without a folder, which the run's own check skips.
    for (const scan::InstalledProgram& p : programs) reports.push_back(risk_report_json(assess(p, risk_root(p, from))));
    return {{"reports", std::move(reports)}};
}

Result<json> launch_app_job(const std::string& app_name, const std::string& root, std::chrono::nanoseconds watch) {
    // The folder is searched for the program's main executable using its name; with no match the
    // command fails before anything is started.
    const std::optional<std::string> exe = relocate::find_main_exe(std::optional<std::string>(root), app_name);
    if (!exe.has_value()) return fail("não encontrei o executável de {} em {}", app_name, root);
    const relocate::LaunchResult r = relocate::launch_test(*exe, {}, watch);
    // These starting values stand for any outcome other than staying open or exiting. "outcome" is
    // the fixed word for the page and "verdict" the text to show.
    std::string_view outcome = "failed";
    std::string_view verdict = "não abriu";
    if (r.outcome == relocate::LaunchOutcome::stay) {
        outcome = "stayed";
        verdict = "abriu e ficou rodando";
    } else if (r.outcome == relocate::LaunchOutcome::exit) {
        outcome = "exited";
        verdict = "abriu e fechou sozinho";
    }
    return json{{"detail", r.detail},
                {"exe", r.exe},
                {"exit_code", r.exit_code.has_value() ? json(*r.exit_code) : json(nullptr)},
                {"outcome", outcome},
                {"verdict", verdict},
                {"waited_ms", r.waited_ms}};
}

std::optional<std::string> icon_for_request(const IconRequest& request) {
    std::optional<std::string> source;
    // An icon path that is empty or no longer on disk is passed over, and the program's folder is
    // tried instead. A request with neither gives no icon.
    if (request.icon.has_value() && !request.icon->empty() && fs::stat(*request.icon).has_value())
        source = request.icon;
    else if (request.root.has_value() && !request.root->empty())
        source = relocate::find_main_exe(request.root, request.name);
    if (!source.has_value()) return std::nullopt;
    return icons::icon_data_url(*source);
}

json app_icons_job(const std::vector<IconRequest>& requests) {
    json out = json::array();
    for (const IconRequest& r : requests) {
        std::optional<std::string> url = icon_for_request(r);
        // A request without an icon still adds a null, so the answer has one element per request
        // in the same order and the page can match them by position.
        out.push_back(url.has_value() ? json(std::move(*url)) : json(nullptr));
    }
    return out;
}

// ---------------------------------------------------------------- commands

Answer cmd_move_plan(CommandContext& c) {
    const MoveRequest req = KX_TRY(c.args.move_request("req"));
    // A program ticked under two keys is planned (and counted) once.
    const std::vector<scan::InstalledProgram> programs = distinct_programs(resolve_selection(req.selection));
    // Checked before planning, as an empty selection would otherwise give an empty plan that needs
    // no space.
    if (programs.empty()) return fail("nada selecionado");
    return answer_json(move_plan_job(programs, req));
}

Answer cmd_move_run(CommandContext& c) {
    const MoveRequest req = KX_TRY(c.args.move_request("req"));
    // Blocks until the run ends; the result comes back in one piece, with the progress sent
    // meanwhile as events.
    Result<json> done = run_move_command(c.app, req);
    if (!done.has_value()) return fail(std::move(done.error()));
    return answer_json(*done);
}

Answer cmd_move_undo(CommandContext& c) {
    const std::string journal = KX_TRY(c.args.text("journal"));
    const bool for_real = KX_TRY(c.args.boolean("forReal"));
    Result<json> done = move_undo_job(journal, for_real);
    if (!done.has_value()) return fail(std::move(done.error()));
    return answer_json(*done);
}

// Returns null at once with no word on the outcome: the run reports it in the "cancelled" field of
// its own answer.
Answer cmd_cancel_move(CommandContext&) {
    MoveStops.stop_all();
    return answer_null();
}

Answer cmd_check_risk(CommandContext& c) {
    const std::vector<std::string> selection = KX_TRY(c.args.text_list("selection"));
    const std::optional<std::string> from = KX_TRY(c.args.optional_text("from"));
    const std::vector<scan::InstalledProgram> programs = resolve_selection(selection);
    if (programs.empty()) return fail("nada selecionado");
    return answer_json(check_risk_job(programs, from));
}

Answer cmd_launch_app(CommandContext& c) {
    const std::string app_name = KX_TRY(c.args.text("appName"));
    const std::string root = KX_TRY(c.args.text("root"));
    // The watch time is left out, so the default in the job's declaration applies.
    Result<json> done = launch_app_job(app_name, root);
    if (!done.has_value()) return fail(std::move(done.error()));
    return answer_json(*done);
}

Answer cmd_app_icons(CommandContext& c) {
    const std::vector<IconRequest> requests = KX_TRY(c.args.icon_requests("requests"));
    return answer_json(app_icons_job(requests));
}

}  // namespace kibrax::gui
