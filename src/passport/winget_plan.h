// On the new PC: which passport programs winget can install again, and the
// installs themselves, one winget run after another.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "passport/passport.h"
#include "util/json.h"

namespace kibrax::passport {

struct WingetPlanRow {
    std::string name;
    std::string winget_id;  // trimmed
    bool already_installed = false;
    bool movable = false;
    std::optional<std::string> reason;

    bool operator==(const WingetPlanRow&) const = default;
    static constexpr auto json_record() {
        using namespace json;
        return record("WingetPlanRow", field("name", &WingetPlanRow::name),
                      field("winget_id", &WingetPlanRow::winget_id),
                      field("already_installed", &WingetPlanRow::already_installed),
                      field("movable", &WingetPlanRow::movable), field("reason", &WingetPlanRow::reason));
    }
};

struct WingetInstallResult {
    std::string winget_id;  // trimmed, or as received when refused
    std::string name;
    bool ok = false;
    std::string detail;

    bool operator==(const WingetInstallResult&) const = default;
    static constexpr auto json_record() {
        using namespace json;
        return record("WingetInstallResult", field("winget_id", &WingetInstallResult::winget_id),
                      field("name", &WingetInstallResult::name), field("ok", &WingetInstallResult::ok),
                      field("detail", &WingetInstallResult::detail));
    }
};

// One row per program with a winget id (first of each id without ASCII case),
// not movable first, then by name.
std::vector<WingetPlanRow> winget_plan(const Passport& passport, const std::vector<std::string>& installed_names);
// The plan against every program installed on this PC.
std::vector<WingetPlanRow> winget_plan_here(const Passport& passport);
void lowercase_trimmed_names(const std::vector<std::string>& names, std::set<std::string>& out);

// The text of the install command for one id.
std::string winget_install_command(std::string_view id);
// One result per pair (id, name), in order; an invalid id is refused without
// running anything, a dry run only shows the command.
enum class DryRun { No, Yes };
std::vector<WingetInstallResult> winget_reinstall(const std::vector<std::pair<std::string, std::string>>& pairs,
                                                  DryRun dry_run);

// "exit code: 3", or "exit code: 0x8a15000f" when the code's highest bit is set.
std::string exit_status_text(int code);
std::optional<std::string> last_output_line(std::string_view out, std::string_view err);
std::optional<std::string> clean_output_line(std::string_view line);

}  // namespace kibrax::passport
