/*
 * Works out which programs of a passport are missing on this PC and has winget install the ones
 * asked for. Installed programs are known by name only, so they are compared as lowered text and
 * by matching key, with the id read as a name as a further try. Installing does not depend on the
 * plan: the caller hands over pairs of id and name, each id is checked again, and a failure
 * becomes a result row without stopping the rest.
 */
#include "passport/winget_plan.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "passport/winget_list.h"
#include "platform/process.h"
#include "platform/winpath.h"
#include "scan/installed_program.h"
#include "util/name_order.h"
#include "util/text.h"

namespace kibrax::passport {
namespace {

std::string lower_trimmed(std::string_view s) { return winpath::ascii_lower(trim_unicode(s)); }

std::string id_as_name(std::string_view id) {
    std::string s(id);
    std::replace(s.begin(), s.end(), '.', ' ');
    return normalize_program_name(s);
}

}  // namespace

// A negative code is the signed reading of a 32-bit status, so -1978335217 is shown as 0x8a15000f.
std::string exit_status_text(int code) {
    const auto u = static_cast<uint32_t>(code);
    if ((u & 0x80000000u) != 0) return fmt::format("exit code: 0x{:x}", u);
    return fmt::format("exit code: {}", code);
}

// Adds to out without clearing it. Blank names are left out, so a program without a name cannot
// match as installed.
void lowercase_trimmed_names(const std::vector<std::string>& names, std::set<std::string>& out) {
    for (const auto& n : names)
        if (!is_blank(n)) out.insert(lower_trimmed(n));
}

std::vector<WingetPlanRow> winget_plan(const Passport& passport, const std::vector<std::string>& installed_names) {
    std::set<std::string> keys;
    for (const auto& n : installed_names)
        if (auto k = normalize_program_name(n); !k.empty()) keys.insert(std::move(k));
    std::set<std::string> lower;
    lowercase_trimmed_names(installed_names, lower);

    std::vector<WingetPlanRow> rows;
    std::unordered_set<std::string> seen;
    for (const auto& prog : passport.programs) {
        if (!prog.winget_id.has_value()) continue;
        std::string id(trim_unicode(*prog.winget_id));
        if (id.empty()) continue;
        // Later programs with the same id are dropped whole; name, movable and note come from the
        // first.
        if (!seen.insert(winpath::ascii_lower(id)).second) continue;
        const std::string key = normalize_program_name(prog.name);
        const std::string id_key = id_as_name(id);
        // With "Mozilla Firefox (x64 pt-BR)" installed, a program "Firefox" fails both name tests,
        // but its id "Mozilla.Firefox" gives the key "mozilla firefox" and it counts as here.
        bool here = lower.contains(lower_trimmed(prog.name)) || (!key.empty() && keys.contains(key)) ||
                    (!id_key.empty() && keys.contains(id_key));
        rows.push_back({prog.name, std::move(id), here, prog.movable, prog.note});
    }
    std::stable_sort(rows.begin(), rows.end(), is_less_winget_row<WingetPlanRow>);
    return rows;
}

std::vector<WingetPlanRow> winget_plan_here(const Passport& passport) {
    std::vector<std::string> names;
    for (const auto& p : scan::list_installed_programs()) names.push_back(p.name);
    return winget_plan(passport, names);
}

// Must stay in step with the arguments winget_reinstall passes, since a dry run shows this text in
// their place.
std::string winget_install_command(std::string_view id) {
    return fmt::format("winget install --id {} -e --accept-package-agreements --accept-source-agreements --silent", id);
}

std::vector<WingetInstallResult> winget_reinstall(const std::vector<std::pair<std::string, std::string>>& pairs,
                                                  DryRun dry_run) {
    std::vector<WingetInstallResult> out;
    out.reserve(pairs.size());
    for (const auto& [raw_id, name] : pairs) {
        const std::string id(trim_unicode(raw_id));
        // Checked before the dry run is looked at, so a dry run reports refused ids too; there, ok
        // means only that the id was accepted.
        if (!is_valid_winget_id(id)) {
            out.push_back({raw_id, name, false, fmt::format("ID winget inválido recusado: {}", raw_id)});
            continue;
        }
        if (dry_run == DryRun::Yes) {
            out.push_back({id, name, true, winget_install_command(id)});
            continue;
        }
        platform::Command cmd{.program = "winget",
                              .args = {"install", "--id", id, "-e", "--accept-package-agreements",
                                       "--accept-source-agreements", "--silent"},
                              .window = platform::Window::Shown};
        auto run = platform::run(cmd);
        if (!run.has_value()) {
            out.push_back({id, name, false, fmt::format("não foi possível executar o winget: {}", run.error().message())});
            continue;
        }
        const bool ok = run->success();
        std::string detail;
        // The last line winget printed is preferred, on success too; the fixed texts serve only
        // when no line is left after cleaning.
        if (auto line = last_output_line(utf8_lossy(run->out), utf8_lossy(run->err)))
            detail = std::move(*line);
        else if (!ok)
            detail = run->exit_code.has_value() ? fmt::format("falhou ({})", exit_status_text(*run->exit_code))
                                                : std::string("falhou (signal)");
        else
            detail = "instalado";
        out.push_back({id, name, ok, std::move(detail)});
    }
    return out;
}

std::optional<std::string> clean_output_line(std::string_view line) {
    std::string s(trim_unicode(strip_ansi(line)));
    if (s.empty()) return std::nullopt;
    return s;
}

std::optional<std::string> last_output_line(std::string_view out, std::string_view err) {
    // All of err is tried before out, each from its last line up, so one non-blank error line
    // hides the normal output.
    for (std::string_view text : {err, out}) {
        auto lines = split_lines(text);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (auto c = clean_output_line(*it)) return c;
    }
    return std::nullopt;
}

}  // namespace kibrax::passport
