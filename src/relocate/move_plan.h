// The plan of one program move: where it is, where it goes, how big it is and
// every reference that names its folder, each with the text it would get.
// Planning reads the machine and changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine_queries.h"
#include "relocate/journal.h"
#include "scan/installed_program.h"
#include "util/error.h"
#include "util/json.h"

namespace kibrax::relocate {

struct MoveOptions {
    std::optional<std::string> from;  // install folder given by the user
    bool verify = true;
    bool delete_source = false;
    bool fix_configs = true;
    bool plan_only = false;
    bool resume = false;
    bool create_junction = false;
};

struct MovePlan {
    std::string app;
    std::string old_root;
    std::string new_root;
    std::vector<RegRef> registry;
    std::vector<ShortcutRef> shortcuts;
    std::vector<LinkRef> links;
    std::vector<ConfigRef> configs;  // file: the path in the new folder
    std::vector<std::string> warnings;
    uint64_t files = 0;
    uint64_t bytes = 0;

    static constexpr auto json_record() {
        using namespace json;
        return record("MovePlan", field("app", &MovePlan::app), field("old_root", &MovePlan::old_root),
                      field("new_root", &MovePlan::new_root), field("registry", &MovePlan::registry),
                      field("shortcuts", &MovePlan::shortcuts), field("links", &MovePlan::links),
                      field("configs", &MovePlan::configs), field("warnings", &MovePlan::warnings),
                      field("files", &MovePlan::files), field("bytes", &MovePlan::bytes));
    }
};

// Fails with "cannot tell where '{}' is installed from", "install folder does
// not exist: {}", "destination is the same as the current folder" or
// "espaço insuficiente em {}: precisa {} (com folga), tem {} livres". A
// shortcut scan that cannot run (no PowerShell) is a warning, not a failure.
// Configuration backups are named inside "{journal_path}.files".
Result<MovePlan> plan_move(const scan::InstalledProgram& program, std::string_view destination,
                           const MoveOptions& options, std::string_view journal_path);

// The destination itself when it already ends in the program folder's name
// (ASCII case folded) or the old root is a drive root, else destination\name.
// A blank destination gives the old root.
std::string plan_new_root(std::string_view old_root, std::string_view destination);

// Text values naming old_root in the program's uninstall key (3 levels down),
// the services' ImagePath and ServiceDll, and App Paths (HKLM then HKCU, x64
// then x86), sorted by hive, path and name with repeats of those three dropped.
std::vector<RegRef> find_registry_refs(const scan::InstalledProgram& program, std::string_view old_root,
                                       std::string_view new_root);
void scan_key_refs(std::string_view hive, std::string_view path, std::string_view view,
                   std::string_view old_root, std::string_view new_root, uint32_t depth,
                   std::vector<RegRef>& out);

// The text of a REG_SZ or REG_EXPAND_SZ value (UTF-16LE, trailing NULs
// dropped, nothing expanded); nothing for other types or odd lengths.
std::optional<std::string> reg_string_value(uint32_t vtype, std::span<const uint8_t> data);
// A text as registry data: UTF-16LE and one NUL.
std::vector<uint8_t> reg_sz_bytes(std::string_view text);

// Configuration files (by extension, 1 byte to 2 MiB, 6 levels down) that
// mention old_root, as UTF-8 or as UTF-16LE below U+0100. Backup names are
// unique within the call without regard to letter case, so they never share
// a file on a case-insensitive disk. Sorted by file.
std::vector<ConfigRef> find_config_refs(std::string_view old_root, std::string_view new_root,
                                        std::string_view backup_folder);

// The listed drive with the path's drive letter.
std::optional<platform::DriveInfo> check_free_space(std::string_view path);

}  // namespace kibrax::relocate
