// Migration plan commands: build a plan from the selection, summarise a
// folder of definition files.
#include "main/commands.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "bundle/builder.h"
#include "bundle/plan_text.h"
#include "defs/definition.h"
#include "main/selection.h"
#include "util/format.h"

namespace kibrax::gui {

namespace {

// Answers two page commands with JSON: counts over loaded definitions, and a plan built from
// programs, folders, registry entries and definitions. For a plan, each item of each app is
// measured and put into words for the user, the sizes rise from item to app to one running total,
// and the finished total feeds the summary sentence. The plan itself goes out beside that wording,
// as a value and as rendered text. A failed argument or load ends the command early with its
// error. Optional text that is absent becomes JSON null instead of an empty string.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text.has_value() ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Tries the item kinds in turn; the last is taken with std::get, which throws if the item holds
// any other kind, so a new kind needs its own branch before it.
nlohmann::json explain_plan_item(const bundle::Item& item) {
    if (const auto* t = std::get_if<bundle::TreeItem>(&item))
        return {{"kind", "pasta"}, {"what", "O programa instalado, com todos os arquivos dele"}, {"where", t->src}};
    if (const auto* f = std::get_if<bundle::FileItem>(&item))
        return {{"kind", "arquivo"}, {"what", "Um arquivo específico do programa"}, {"where", f->src}};
    if (const auto* r = std::get_if<bundle::RegTreeItem>(&item)) {
        std::string what = "Configuração guardada no registro do Windows";
        // The uninstall test comes first, so a path that also matches a service pattern keeps the
        // installed-programs wording. Both tests are case-sensitive substring searches:
        // SYSTEM\CurrentControlSet\Services\Foo gets the service text, while a path matching
        // nothing keeps the general one.
        if (r->path.find("Uninstall") != std::string::npos)
            what = "A entrada dele na lista de programas instalados";
        else if (r->path.find("\\Services\\") != std::string::npos || r->path.find("CurrentControlSet") != std::string::npos)
            what = "O registro que faz o serviço do Windows funcionar";
        return {{"kind", "registro"}, {"what", what}, {"where", fmt::format("{}\\{}", r->hive, r->path)}};
    }
    const auto& s = std::get<bundle::ServiceItem>(item);
    return {{"kind", "serviço"}, {"what", fmt::format("Serviço do Windows: {}", s.name)}, {"where", ""}};
}

// Adds this app's size to total without resetting it, so the caller passes the same object for
// every app of a plan.
nlohmann::json plan_app_json(const bundle::PlannedApp& app, bundle::TreeSize& total) {
    bundle::TreeSize size;
    nlohmann::json parts = nlohmann::json::array();
    nlohmann::json root = nullptr;
    for (const bundle::Item& item : app.items) {
        const bundle::TreeSize s = bundle::tree_size(item);
        size.files += s.files;
        size.bytes += s.bytes;
        parts.push_back(explain_plan_item(item));
        // The first folder item becomes the app's root and later ones appear only in parts. An app
        // with no folder item keeps a null root.
        if (const auto* t = std::get_if<bundle::TreeItem>(&item); t != nullptr && root.is_null()) root = t->src;
    }
    total.files += size.files;
    total.bytes += size.bytes;
    return {{"arch", app.arch},           {"bytes", size.bytes},       {"files", size.files},
            {"name", app.name},           {"parts", std::move(parts)}, {"publisher", text_or_null(app.publisher)},
            {"root", std::move(root)},    {"version", text_or_null(app.version)}};
}

// Only exactly 1 takes the singular; zero takes the plural, as in "0 arquivos".
std::string counted(uint64_t n, std::string_view one, std::string_view many) {
    return n == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", n, many);
}

}  // namespace

Answer cmd_defs_summary(CommandContext& c) {
    const std::string dir = KX_TRY(c.args.text("dir"));
    const std::vector<defs::AppDefinition> all = KX_TRY(defs::load_defs(dir));
    size_t named = 0;
    size_t with_registry = 0;
    nlohmann::json sample = nlohmann::json::array();
    for (const defs::AppDefinition& d : all) {
        named += d.app_name.has_value() ? 1 : 0;
        with_registry += defs::definition_targets(d).registry.empty() ? 0 : 1;
        // The sample stops at ten names while the counts go on: 12 definitions give a count of 12
        // and a sample of 10. A definition without an app name is shown by its path.
        if (sample.size() < 10) sample.push_back(d.app_name.value_or(d.path));
    }
    return answer_json(nlohmann::json{{"count", all.size()}, {"named", named}, {"sample", std::move(sample)},
                                      {"with_registry", with_registry}});
}

Answer cmd_build_plan(CommandContext& c) {
    const std::vector<std::string> selection = KX_TRY(c.args.text_list("selection"));
    bundle::PlanExtras extras;
    extras.extra_dirs = KX_TRY(c.args.text_list("extraDirs"));
    extras.extra_regs = KX_TRY(c.args.text_list("extraRegs"));
    extras.definitions = KX_TRY(c.args.text_list("definitions"));
    const std::vector<scan::InstalledProgram> programs = resolve_selection(selection);
    // Tests the resolved programs, not the raw selection, so entries that resolve to nothing do
    // not count. One extra folder, registry entry or definition is enough to go on.
    if (programs.empty() && extras.extra_dirs.empty() && extras.extra_regs.empty() && extras.definitions.empty())
        return fail("nothing selected");
    const bundle::Plan plan = bundle::plan_build(programs, extras);
    bundle::TreeSize total;
    nlohmann::json apps = nlohmann::json::array();
    // Has to run before the friendly text is formatted, because these calls are what fill total.
    for (const bundle::PlannedApp& app : plan.apps) apps.push_back(plan_app_json(app, total));
    const std::string friendly = fmt::format("{} · {} · {}", counted(plan.apps.size(), "programa", "programas"),
                                             counted(total.files, "arquivo", "arquivos"), format_bytes(total.bytes));
    return answer_json(nlohmann::json{{"apps", std::move(apps)},
                                      {"friendly", friendly},
                                      {"friendly_warnings", plan.warnings.size()},
                                      {"plan", bundle::plan_to_value(plan)},
                                      {"rendered", bundle::plan_report(plan, true)},
                                      {"summary", bundle::plan_summary(plan)},
                                      {"warnings", plan.warnings}});
}

}  // namespace kibrax::gui
