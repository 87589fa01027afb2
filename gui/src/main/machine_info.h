// What the top bar shows: the machine, the user, Windows, the administrator
// state, the program counts and the default folder of every proposed path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kibrax::gui {

struct MachineInfo {
    std::string host;
    std::string user;
    std::optional<std::string> os;
    std::string engine;
    bool elevated = false;
    uint64_t installed = 0;
    uint64_t movable = 0;
    std::string system_drive;
    std::string default_folder;
};

// The user's Documents folder when it is a folder (links followed), else the
// profile folder (USERPROFILE, or "C:\" without it).
std::string default_folder();

// Reads everything afresh: one scan of the installed programs, the
// environment, the Windows name and the administrator test.
MachineInfo gather_machine_info();

// The record with its fields in declared order.
nlohmann::ordered_json to_json(const MachineInfo& info);

}  // namespace kibrax::gui
