// The blocking jobs of the program move commands and the helpers they share
// with the user-folder commands: journal names, history references, the
// throttled "move-progress" events.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "main/args.h"
#include "main/dispatcher.h"
#include "relocate/risk.h"
#include "scan/installed_program.h"
#include "transfer/copy_tree.h"
#include "util/error.h"
#include "util/stop_token.h"

namespace kibrax::gui {

// "move-{slug}-{seconds}.json" in the data folder's journal folder, else
// "{default folder}\kibrax-move-{slug}-{seconds}.json"; a name that a journal
// (or its backup folder) already holds gets "-2", "-3", ... instead.
std::string move_journal_path(std::string_view program_name);
// The same name for a move that runs now, claimed on disk (see
// claim_journal_path); when neither folder takes a new file, the
// unclaimed name, whose write then fails with its own message.
std::string claim_move_journal_path(std::string_view program_name);

// The journal paths of one command: a second program whose name gives the
// same slug within the same second gets a name of its own even before the
// first journal is on disk.
class JournalNames {
public:
    std::string next(std::string_view program_name);

private:
    std::vector<std::string> given_;
};

// The path unchanged when absolute, else joined to the process's current
// folder (unchanged when that cannot be read).
std::string absolute_path(std::string_view path);

// The messages of the blocker findings, in order.
std::vector<std::string> blocker_messages(const std::vector<relocate::RiskFinding>& findings);

// The payload of one "move-progress" event.
nlohmann::json move_progress_json(const std::string& app_name, const transfer::CopyProgress& progress);

// The answers, as JSON values (objects built key by key).
nlohmann::json move_plan_job(const std::vector<scan::InstalledProgram>& programs, const MoveRequest& req);

// Points where tests step in: a stop pressed while the selection is being
// resolved, or after a program's move came back.
struct MoveRunHooks {
    std::function<void()> after_resolve;
    std::function<void(size_t index)> after_program;
};
// Refuses the whole batch ("não vou mover isso: {}") when the risk check of
// any program says donotmove; otherwise moves program after program until
// `stop` is seen. Each program's copy sends its own "move-progress" events,
// its last one when its copy ends.
Result<nlohmann::json> move_run_job(AppHandle& app, const std::vector<scan::InstalledProgram>& programs,
                                    const MoveRequest& req, StopToken stop, const MoveRunHooks& hooks = {});

// The whole move_run command after its argument, as a long job stopped by
// cancel_move: the selection resolved (repeats moved once), then the job.
Result<nlohmann::json> run_move_command(AppHandle& app, const MoveRequest& req, const MoveRunHooks& hooks = {});

Result<nlohmann::json> move_undo_job(const std::string& journal, bool for_real);
nlohmann::json check_risk_job(const std::vector<scan::InstalledProgram>& programs,
                              const std::optional<std::string>& from);
Result<nlohmann::json> launch_app_job(const std::string& app_name, const std::string& root,
                                      std::chrono::nanoseconds watch = std::chrono::seconds(5));
nlohmann::json app_icons_job(const std::vector<IconRequest>& requests);
std::optional<std::string> icon_for_request(const IconRequest& request);

// The risk report of one program as the page reads it.
nlohmann::json risk_report_json(const relocate::RiskReport& report);

}  // namespace kibrax::gui
