// The machine summary of the top bar.
#include "main/machine_info.h"

#include <nlohmann/json.hpp>

#include "platform/env_text.h"
#include "platform/fs.h"
#include "platform/machine_queries.h"
#include "scan/installed_program.h"
#include "update/update_check.h"

namespace kibrax::gui {

// Takes a snapshot of the machine from environment variables, platform queries and a program scan,
// then writes it as JSON in a fixed key order. Environment values that are missing get fallback
// texts, so those fields are still filled.
std::string default_folder() {
    const std::string base = platform::env_text("USERPROFILE").value_or("C:\\");
    const std::string documents = base + "\\Documents";
    // With USERPROFILE "C:\Users\me" this gives "C:\Users\me\Documents", or "C:\Users\me" when
    // that is no folder; base itself is not checked.
    return fs::is_dir(documents) ? documents : base;
}

MachineInfo gather_machine_info() {
    const auto programs = scan::list_installed_programs();
    MachineInfo info;
    info.host = platform::env_text("COMPUTERNAME").value_or("unknown");
    info.user = platform::env_text("USERNAME").value_or("user");
    info.os = platform::windows_name();
    info.engine = std::string(update::kOwnVersion);
    info.elevated = platform::is_admin();
    info.installed = programs.size();
    // Counted from the same list as installed, so both numbers describe one scan.
    info.movable = scan::movable_programs(programs).size();
    info.system_drive = platform::env_text("SystemDrive").value_or("C:");
    info.default_folder = default_folder();
    return info;
}

nlohmann::ordered_json to_json(const MachineInfo& m) {
    nlohmann::ordered_json j;
    j["host"] = m.host;
    j["user"] = m.user;
    // Without a Windows name the key stays, holding null.
    j["os"] = m.os ? nlohmann::ordered_json(*m.os) : nlohmann::ordered_json(nullptr);
    j["engine"] = m.engine;
    j["elevated"] = m.elevated;
    j["installed"] = m.installed;
    j["movable"] = m.movable;
    j["system_drive"] = m.system_drive;
    j["default_folder"] = m.default_folder;
    return j;
}

}  // namespace kibrax::gui
