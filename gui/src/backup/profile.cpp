// Settings profile and Wi-Fi commands: export, inspection, import and undo
// of a profile, the browser profiles and tasks to carry by hand, and the
// Wi-Fi profiles through a folder of XML files.
#include "main/commands.h"

#include <nlohmann/json.hpp>

#include "main/job_history.h"
#include "main/outputs.h"
#include "platform/fs.h"
#include "platform/winpath.h"
#include "profile/browsers.h"
#include "profile/export.h"
#include "profile/import.h"
#include "profile/profile_format.h"
#include "profile/wifi.h"
#include "transfer/destination.h"
#include "util/json.h"

namespace kibrax::gui {

using nlohmann::json;

namespace {

// Commands that take arguments read them before doing any work, so a missing or mistyped one
// returns through KX_TRY first; the profile library does the work and its result becomes a JSON
// answer. Export writes one file with a fixed name into the chosen folder, and info reads such a
// file and plans an import without applying it. Import derives a journal path from the profile
// path, and undo takes a journal path as its argument. Import, undo and the Wi-Fi import turn the
// page's forReal flag into its opposite, a dry-run flag.
constexpr std::string_view kWifiSecurityNote =
    "Perfis Wi-Fi exportados contêm senhas em texto claro (XML key=clear). Guarde em local seguro e apague após "
    "importar no PC novo.";
constexpr std::string_view kProfileFileName = "kibrax-perfil.kprof";
// Caps the change list sent by cmd_profile_info. The plan's own changed value is sent uncut next
// to it, so the cap shortens the list and not the total.
constexpr size_t kShownChanges = 40;

}  // namespace

Answer cmd_profile_export(CommandContext& c) {
    const std::string out_folder = KX_TRY(c.args.text("outFolder"));
    const bool all = KX_TRY(c.args.boolean("all"));
    // The check stands before make_output_folder, so a refused path returns before that call is
    // reached.
    KX_TRY(require_full_output(out_folder));
    const std::string path = winpath::join(out_folder, kProfileFileName);
    // Takes the path of the file to be written, not the folder itself.
    KX_TRY(transfer::make_output_folder(path));
    const profile::ProfileImage image = KX_TRY(profile::export_profile(path, all));

    // Read for the history entry alone. If the stat fails, the entry says 0 bytes and the finished
    // export still succeeds.
    const auto st = fs::stat(path);
    const std::string source = image.host + " / " + image.user;
    // Reached after a successful export, because a failed one has returned through KX_TRY above.
    // That is why the success flag is a plain true and failed exports leave no entry from here.
    record_job_history(HistoryKind::Profile, "perfil de " + source, true,
                       {{"bytes", st.has_value() ? st->size : 0},
                        {"created", image.created},
                        {"files", image.sections.size()},
                        {"path", path},
                        {"source", source}});

    json sections = json::array();
    // The page gets the number of values in a section, not the values themselves.
    for (const auto& s : image.sections)
        sections.push_back({{"machine_specific", s.machine_specific},
                            {"title", s.title},
                            {"values", profile::section_value_count(s)}});
    return answer_json(json{{"path", path}, {"sections", std::move(sections)},
                            {"summary", profile::summarize_profile(image)}});
}

Answer cmd_profile_info(CommandContext& c) {
    const std::string path = KX_TRY(c.args.text("path"));
    const profile::ProfileImage image = KX_TRY(profile::read_profile(path));
    // The preview is planned with all=false whatever the user later picks, so an import run with
    // all=true can differ from the list shown here.
    const profile::ProfileImportPlan plan = profile::plan_profile_import(image, /*all=*/false);
    json changes = json::array();
    // Stops at the shorter of the two bounds: a plan with 55 changes sends 40 entries, one with 3
    // sends 3.
    for (size_t i = 0; i < plan.changes.size() && i < kShownChanges; ++i) {
        const auto& ch = plan.changes[i];
        changes.push_back({{"name", ch.name}, {"new", ch.missing_key}, {"path", ch.path}});
    }
    return answer_json(json{{"changed", plan.changed},
                            {"changes", std::move(changes)},
                            {"created", image.created},
                            {"host", image.host},
                            {"skipped_sections", plan.skipped_sections},
                            {"summary", profile::summarize_profile(image)},
                            {"unchanged", plan.unchanged},
                            {"user", image.user}});
}

Answer cmd_profile_import(CommandContext& c) {
    const std::string path = KX_TRY(c.args.text("path"));
    const bool for_real = KX_TRY(c.args.boolean("forReal"));
    const bool all = KX_TRY(c.args.boolean("all"));
    // The journal sits beside the profile: D:\x.kprof gives D:\x.kprof.journal.json. The name
    // depends on the profile path alone.
    const std::string journal = path + ".journal.json";
    // The third parameter is the dry-run flag, hence the negation. Passing for_real straight
    // through would swap preview and real import.
    const profile::ProfileImportPlan plan = KX_TRY(profile::import_profile(path, all, !for_real, journal));
    return answer_json(json{{"changed", plan.changed},
                            {"dry_run", plan.dry_run},
                            {"errors", plan.errors},
                            {"journal", plan.journal},
                            {"skipped_sections", plan.skipped_sections},
                            {"unchanged", plan.unchanged}});
}

Answer cmd_profile_undo(CommandContext& c) {
    const std::string journal = KX_TRY(c.args.text("journal"));
    const bool for_real = KX_TRY(c.args.boolean("forReal"));
    const profile::ProfileUndoReport r = KX_TRY(profile::undo_profile_import(journal, !for_real));
    // dry_run is taken from the argument here, while cmd_profile_import reports the one in the
    // returned plan.
    return answer_json(
        json{{"dry_run", !for_real}, {"not_undone", r.not_undone}, {"undone", r.undone}, {"warnings", r.warnings}});
}

Answer cmd_profile_extras(CommandContext&) {
    // Started as an array so that the page gets [] and not null when no browser profile is found.
    json browsers = json::array();
    for (const auto& b : profile::collect_browser_profiles()) browsers.push_back(kibrax::json::to_value(b));
    return answer_json(json{{"browser_dpapi_note", profile::kDpapiNote},
                            {"browsers", std::move(browsers)},
                            {"user_tasks", profile::list_user_tasks()},
                            {"wifi_security_note", kWifiSecurityNote}});
}

Answer cmd_profile_wifi_export(CommandContext& c) {
    const std::string folder = KX_TRY(c.args.text("folder"));
    KX_TRY(require_full_output(folder));
    const std::vector<std::string> files = KX_TRY(profile::export_wifi_profiles(folder));
    // Where the files with the keys in clear now are, so the user can find and delete them.
    json paths = json::array();
    // The exporter's names are joined to the folder for paths, while files keeps them as returned.
    for (const auto& f : files) paths.push_back(winpath::join(folder, f));
    return answer_json(json{{"count", files.size()},
                            {"files", files},
                            {"folder", folder},
                            {"paths", std::move(paths)},
                            {"security_note", kWifiSecurityNote}});
}

Answer cmd_profile_wifi_import(CommandContext& c) {
    const std::string folder = KX_TRY(c.args.text("folder"));
    const bool for_real = KX_TRY(c.args.boolean("forReal"));
    // The count comes back for a dry run too; dry_run in the answer tells the page which kind of
    // run it belongs to.
    const uint64_t count = KX_TRY(profile::import_wifi_profiles(folder, !for_real));
    return answer_json(json{{"count", count}, {"dry_run", !for_real}, {"folder", folder}});
}

}  // namespace kibrax::gui
