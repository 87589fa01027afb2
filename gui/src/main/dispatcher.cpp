// The command table and the three ways a command runs.
#include "main/dispatcher.h"

#include <atomic>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "main/commands.h"
#include "main/job_pool.h"
#include "main/stop_flags.h"
#include "util/json.h"

namespace kibrax::gui {

namespace {

using K = Kind;

constexpr CommandSpec kCommands[] = {
    {"list_drives", K::Inline, cmd_list_drives},
    {"machine_info", K::Inline, cmd_machine_info},
    {"scan_programs", K::Inline, cmd_scan_programs},
    {"cancel_transfer", K::Inline, cmd_cancel_transfer},
    {"relaunch_elevated", K::Inline, cmd_relaunch_elevated},

    {"open_external", K::Sync, cmd_open_external},
    {"suggest_paths", K::Sync, cmd_suggest_paths},
    {"cancel_move", K::Sync, cmd_cancel_move},
    {"net_local", K::Sync, cmd_net_local},
    {"net_stop", K::Sync, cmd_net_stop},
    {"net_send_stop", K::Sync, cmd_net_send_stop},
    {"volume_stop", K::Sync, cmd_volume_stop},
    {"bundle_stop", K::Sync, cmd_bundle_stop},

    // Work that grows with its input (a bundle, definition files, the
    // history log) never runs on the main thread: the window keeps answering.
    {"defs_summary", K::Task, cmd_defs_summary},
    {"build_plan", K::Task, cmd_build_plan},
    {"inspect_bundle", K::Task, cmd_inspect_bundle},
    {"image_history", K::Task, cmd_image_history},
    {"history_list", K::Task, cmd_history_list},
    {"history_clear", K::Task, cmd_history_clear},

    {"move_plan", K::Task, cmd_move_plan},
    {"move_run", K::Task, cmd_move_run},
    {"move_undo", K::Task, cmd_move_undo},
    {"check_risk", K::Task, cmd_check_risk},
    {"launch_app", K::Task, cmd_launch_app},
    {"app_icons", K::ListTask, cmd_app_icons},
    {"scan_folder", K::Task, cmd_scan_folder},
    {"start_transfer", K::Task, cmd_start_transfer},
    {"folders_list", K::ListTask, cmd_folders_list},
    {"folders_move", K::Task, cmd_folders_move},
    {"folders_undo", K::Task, cmd_folders_undo},
    {"list_junk", K::Task, cmd_list_junk},
    {"clean_junk", K::Task, cmd_clean_junk},
    {"find_big", K::ListTask, cmd_find_big},
    {"drivers_list", K::Task, cmd_drivers_list},
    {"drivers_export", K::Task, cmd_drivers_export},
    {"drivers_restore", K::Task, cmd_drivers_restore},
    {"net_discover", K::ListTask, cmd_net_discover},
    {"net_receive", K::Task, cmd_net_receive},
    {"net_send", K::Task, cmd_net_send},
    {"pack_plan", K::Task, cmd_pack_plan},
    {"apply_bundle", K::Task, cmd_apply_bundle},
    {"rollback_journal", K::Task, cmd_rollback_journal},
    {"update_check", K::Task, cmd_update_check},
    {"image_create", K::Task, cmd_image_create},
    {"image_info", K::Task, cmd_image_info},
    {"image_apply", K::Task, cmd_image_apply},
    {"volume_info", K::Task, cmd_volume_info},
    {"volume_create", K::Task, cmd_volume_create},
    {"volume_show", K::Task, cmd_volume_show},
    {"volume_restore", K::Task, cmd_volume_restore},
    {"packs_scan", K::ListTask, cmd_packs_scan},
    {"packs_export", K::Task, cmd_packs_export},
    {"packs_inspect", K::Task, cmd_packs_inspect},
    {"packs_restore", K::Task, cmd_packs_restore},
    {"passport_preview", K::Task, cmd_passport_preview},
    {"passport_save", K::Task, cmd_passport_save},
    {"passport_open", K::Task, cmd_passport_open},
    {"passport_winget_plan", K::Task, cmd_passport_winget_plan},
    {"passport_winget_reinstall", K::Task, cmd_passport_winget_reinstall},
    {"profile_export", K::Task, cmd_profile_export},
    {"profile_info", K::Task, cmd_profile_info},
    {"profile_import", K::Task, cmd_profile_import},
    {"profile_undo", K::Task, cmd_profile_undo},
    {"profile_extras", K::Task, cmd_profile_extras},
    {"profile_wifi_export", K::Task, cmd_profile_wifi_export},
    {"profile_wifi_import", K::Task, cmd_profile_wifi_import},
    {"rescue_scan", K::Task, cmd_rescue_scan},
    {"rescue_folder", K::Task, cmd_rescue_folder},
    {"rescue_passport", K::Task, cmd_rescue_passport},
    {"report_generate", K::Task, cmd_report_generate},
    {"keys_find", K::ListTask, cmd_keys_find},
    {"keys_save", K::Task, cmd_keys_save},
    {"history_undo", K::Task, cmd_history_undo},
};

// Command names are 8 to 25 bytes long; anything else is unknown at once.
constexpr size_t kShortestName = 8;
constexpr size_t kLongestName = 25;

std::atomic<uint64_t> next_task_id{1};

const nlohmann::json& empty_object() {
    static const nlohmann::json empty = nlohmann::json::object();
    return empty;
}

// What the page reads of a failure: its message. A "criando {}", "gravando {}",
// "abrindo {}", "abrir {}", "reading journal {}" or "lendo journal {}" names
// only the file, so the cause follows it there ("criando X: Permission
// denied (os error 13)").
std::string page_error_text(const Error& e) {
    for (std::string_view phrase : {"criando ", "gravando ", "abrindo ", "abrir ", "reading journal ", "lendo journal "})
        if (e.cause() != nullptr && e.message().starts_with(phrase)) return e.chain();
    return e.message();
}

void answer(Responder& r, Answer a) {
    if (a.has_value())
        r.resolve(std::move(*a));
    else
        r.reject(page_error_text(a.error()));
}

// Runs a handler, turning an escaping exception (a bug) into the runtime's
// task-failure text; `abnormal` tells that it happened.
Answer run_guarded(Handler handler, CommandContext& ctx, uint64_t task_id, bool& abnormal) {
    try {
        return handler(ctx);
    } catch (const std::exception& e) {
        abnormal = true;
        return fail("task {} panicked with message {}", task_id, debug_quoted(e.what()));
    } catch (...) {
        abnormal = true;
        return fail("task {} panicked", task_id);
    }
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
    if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
    for (const CommandSpec& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

void spawn_task(PageCall call, Kind kind, Handler handler, AppHandle& app) {
    const uint64_t id = next_task_id.fetch_add(1);
    auto shared = std::make_shared<PageCall>(std::move(call));
    const bool queued = JobPool::shared().submit([shared, kind, handler, &app, id] {
        CallScope call(id);
        const nlohmann::json& args = shared->args ? *shared->args : empty_object();
        CommandContext ctx{Args(shared->name, args), app};
        bool abnormal = false;
        Answer result = run_guarded(handler, ctx, id, abnormal);
        if (abnormal && kind == Kind::ListTask) result = std::string("[]");
        app.post_to_main([shared, result = std::move(result)]() mutable { answer(shared->responder, std::move(result)); });
    });
    // No thread for the job: the runtime's word for a job that never ran.
    if (!queued) {
        Answer cancelled = kind == Kind::ListTask ? Answer(std::string("[]")) : Answer(fail("task {} was cancelled", id));
        app.post_to_main([shared, cancelled = std::move(cancelled)]() mutable { answer(shared->responder, std::move(cancelled)); });
    }
}

bool invoke_dispatch(PageCall call, AppHandle& app) {
    const CommandSpec* spec = find_command(call.name);
    if (spec == nullptr) return false;
    if (spec->kind == Kind::Task || spec->kind == Kind::ListTask) {
        spawn_task(std::move(call), spec->kind, spec->handler, app);
        return true;
    }
    const nlohmann::json& args = call.args ? *call.args : empty_object();
    CommandContext ctx{Args(spec->name, args), app};
    // A bug in a main-thread command must not take the window down with it:
    // it is answered like a failed task.
    bool abnormal = false;
    const uint64_t id = next_task_id.fetch_add(1);
    CallScope order(id);
    answer(call.responder, run_guarded(spec->handler, ctx, id, abnormal));
    return true;
}

// Paths from disk need not be UTF-8 (a name written by another system): the
// JSON writer gives each stray byte a form the page can send back.
Answer answer_json(const nlohmann::json& value) { return kibrax::json::dump_compact(value); }

Answer answer_json(const nlohmann::ordered_json& value) { return kibrax::json::dump_compact(value); }

}  // namespace kibrax::gui
