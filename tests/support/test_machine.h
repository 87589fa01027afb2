// TestMachine: a machine built from a description in a unique temporary
// folder, current while the object lives.
//
//   auto m = kibrax::testing::TestMachine::create(R"({
//       "files": [{"path": "C:\\Users\\ana\\Documents\\a.txt", "text": "oi"}]
//   })");
//   // fs, env() and the registry now see the machine; KIBRAX_MACHINE names
//   // it for child processes.
//
// The description extends the default one (drives C: and D:, user "ana")
// unless it says "base": "none"; see tests/support/README.md. Creation
// failures throw std::runtime_error, which fails the test with the reason.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "machine_description.h"
#include "temp_folder.h"

namespace kibrax::testing {

// Everything a machine holds, for comparing a machine with an earlier state
// of itself (an undo that must restore it byte for byte): one entry per file,
// folder and link on every drive ("C:\x" -> "file 2 mtime 1700000000000000000
// rw: oi") and per registry key and value ("HKLM\SOFTWARE\X" -> "key",
// "HKLM\SOFTWARE\X @ Name" -> "type 1: 54 00 ..."). Folder times are left out:
// they move whenever an entry comes and goes.
using MachineState = std::map<std::string, std::string>;
// "added X", "removed X", "changed X: before -> after", in path order.
std::vector<std::string> state_diff(const MachineState& before, const MachineState& after);

class TestMachine {
public:
    static TestMachine create(const nlohmann::json& description = nlohmann::json::object());
    static TestMachine create(std::string_view description_json);
    static TestMachine create(const char* description_json) { return create(std::string_view(description_json)); }
    TestMachine(TestMachine&& other) noexcept;
    TestMachine& operator=(TestMachine&&) = delete;
    TestMachine(const TestMachine&) = delete;
    ~TestMachine();  // restores the machine before, clears faults, removes the folder

    // Host folder of the machine.
    const std::string& folder() const { return folder_.path(); }
    // The complete description the machine was built from.
    const nlohmann::json& description() const { return description_; }
    // Host path of a Windows path on the machine (throws when it has no drive for it).
    std::string host(std::string_view windows_path) const;
    // Writes a file (with its missing folders) / reads one, throwing on failure.
    void write(std::string_view windows_path, std::string_view bytes) const;
    std::string read(std::string_view windows_path) const;
    // The whole machine now (see MachineState).
    MachineState state() const;

private:
    TestMachine() = default;
    TempFolder folder_;  // removed last, after the machine before is current again
    nlohmann::json description_;
    std::shared_ptr<const void> previous_;  // the platform::Machine current before
    std::optional<std::string> previous_env_;
    bool active_ = false;
};

}  // namespace kibrax::testing
