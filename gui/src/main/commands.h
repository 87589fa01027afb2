// The handlers of the commands, one file per group of commands, so that each
// group is wired by replacing its file. A handler reads its arguments in the
// table's order first, then does its work; a task's handler runs as its
// blocking job on the pool.
#pragma once

#include "main/dispatcher.h"

namespace kibrax::gui {

// gui/src/main/commands_machine.cpp
Answer cmd_list_drives(CommandContext& c);
Answer cmd_machine_info(CommandContext& c);
Answer cmd_scan_programs(CommandContext& c);
Answer cmd_suggest_paths(CommandContext& c);

// gui/src/main/commands_system.cpp
Answer cmd_relaunch_elevated(CommandContext& c);
Answer cmd_open_external(CommandContext& c);
Answer cmd_update_check(CommandContext& c);

// gui/src/main/commands_move.cpp
Answer cmd_move_plan(CommandContext& c);
Answer cmd_move_run(CommandContext& c);
Answer cmd_move_undo(CommandContext& c);
Answer cmd_cancel_move(CommandContext& c);
Answer cmd_check_risk(CommandContext& c);
Answer cmd_launch_app(CommandContext& c);
Answer cmd_app_icons(CommandContext& c);

// gui/src/main/commands_transfer.cpp
Answer cmd_cancel_transfer(CommandContext& c);
Answer cmd_scan_folder(CommandContext& c);
Answer cmd_start_transfer(CommandContext& c);

// gui/src/main/commands_folders.cpp
Answer cmd_folders_list(CommandContext& c);
Answer cmd_folders_move(CommandContext& c);
Answer cmd_folders_undo(CommandContext& c);

// gui/src/main/commands_cleanup.cpp
Answer cmd_list_junk(CommandContext& c);
Answer cmd_clean_junk(CommandContext& c);
Answer cmd_find_big(CommandContext& c);

// gui/src/main/commands_drivers.cpp
Answer cmd_drivers_list(CommandContext& c);
Answer cmd_drivers_export(CommandContext& c);
Answer cmd_drivers_restore(CommandContext& c);

// gui/src/main/commands_net.cpp
Answer cmd_net_local(CommandContext& c);
Answer cmd_net_stop(CommandContext& c);
Answer cmd_net_send_stop(CommandContext& c);
Answer cmd_net_discover(CommandContext& c);
Answer cmd_net_receive(CommandContext& c);
Answer cmd_net_send(CommandContext& c);

// gui/src/main/commands_plan.cpp
Answer cmd_defs_summary(CommandContext& c);
Answer cmd_build_plan(CommandContext& c);

// gui/src/main/commands_bundle.cpp
Answer cmd_inspect_bundle(CommandContext& c);
Answer cmd_rollback_journal(CommandContext& c);
Answer cmd_pack_plan(CommandContext& c);
Answer cmd_apply_bundle(CommandContext& c);
Answer cmd_bundle_stop(CommandContext& c);

// gui/src/backup/images.cpp
Answer cmd_image_create(CommandContext& c);
Answer cmd_image_info(CommandContext& c);
Answer cmd_image_apply(CommandContext& c);

// gui/src/backup/volumes.cpp
Answer cmd_volume_info(CommandContext& c);
Answer cmd_volume_create(CommandContext& c);
Answer cmd_volume_show(CommandContext& c);
Answer cmd_volume_restore(CommandContext& c);
Answer cmd_volume_stop(CommandContext& c);

// gui/src/backup/packs.cpp
Answer cmd_packs_scan(CommandContext& c);
Answer cmd_packs_export(CommandContext& c);
Answer cmd_packs_inspect(CommandContext& c);
Answer cmd_packs_restore(CommandContext& c);

// gui/src/backup/passport.cpp
Answer cmd_passport_preview(CommandContext& c);
Answer cmd_passport_save(CommandContext& c);
Answer cmd_passport_open(CommandContext& c);
Answer cmd_passport_winget_plan(CommandContext& c);
Answer cmd_passport_winget_reinstall(CommandContext& c);

// gui/src/backup/profile.cpp
Answer cmd_profile_export(CommandContext& c);
Answer cmd_profile_info(CommandContext& c);
Answer cmd_profile_import(CommandContext& c);
Answer cmd_profile_undo(CommandContext& c);
Answer cmd_profile_extras(CommandContext& c);
Answer cmd_profile_wifi_export(CommandContext& c);
Answer cmd_profile_wifi_import(CommandContext& c);

// gui/src/backup/rescue.cpp
Answer cmd_rescue_scan(CommandContext& c);
Answer cmd_rescue_folder(CommandContext& c);
Answer cmd_rescue_passport(CommandContext& c);
Answer cmd_report_generate(CommandContext& c);
Answer cmd_keys_find(CommandContext& c);
Answer cmd_keys_save(CommandContext& c);

// gui/src/backup/history.cpp
Answer cmd_history_list(CommandContext& c);
Answer cmd_history_clear(CommandContext& c);
Answer cmd_history_undo(CommandContext& c);
Answer cmd_image_history(CommandContext& c);

// How the process ends 1.5 s after a successful elevated restart (tests put
// a recorder in place of the real exit; null puts the real one back).
using ExitAction = void (*)(int code);
void set_exit_after_relaunch(ExitAction action);

// A page script that hands the page the product site's root address (from
// the same setting that decides which links open_external accepts), so the
// page's links are the ones the program opens.
std::string site_settings_script();

// An address open_external may open: under the product's site or its
// download folder (https, case-sensitive), no "..", only letters, digits and
// "#-./:_". The address is taken as it is (the command trims it first).
bool is_allowed_link(std::string_view url);

}  // namespace kibrax::gui
