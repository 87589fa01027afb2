// The machine Kibrax runs on: its drives, environment and elevation. Either
// the host itself, or a machine folder named by KIBRAX_MACHINE (tests build
// these from a JSON description, see tests/support/README.md).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kibrax::platform {

struct DriveSpec {
    char letter = 'C';             // upper case
    std::string host_root;         // host folder that is the drive's root
    std::string label;
    std::string filesystem;        // "NTFS", "FAT32", ...
    std::string kind;              // "fixed", "removable", "network", "ram", "cdrom"
    std::optional<uint64_t> total_bytes;  // fixed sizes; else measured with statvfs
    std::optional<uint64_t> free_bytes;
    std::string device;            // host path of the raw volume ("\\.\C:"), "" if none
};

class Machine {
public:
    // The host as a machine: C: is "/", sizes from statvfs, environment from
    // the process with Windows defaults derived from the host.
    static std::shared_ptr<const Machine> host();
    // A machine folder (see tests/support/README.md): "machine.json" with its
    // drives (each a folder "drives/X" unless it names its own host_root),
    // environment and elevation; "registry/" the store; "holders.json" the
    // files held by processes.
    static Result<std::shared_ptr<const Machine>> load(const std::string& folder);

    // Empty for the host.
    const std::string& folder() const { return folder_; }
    const std::vector<DriveSpec>& drives() const { return drives_; }
    const DriveSpec* drive(char letter) const;
    bool elevated() const { return elevated_; }
    // Host folder that holds the registry store.
    const std::string& registry_dir() const { return registry_dir_; }
    // The machine's own environment (names compared without ASCII case);
    // nothing when it does not set the variable.
    std::optional<std::string> machine_env(std::string_view name) const;
    // Host path of the description of files held by processes, "" if none.
    const std::string& holders_file() const { return holders_file_; }
    // What the machine answers for a variable it does not set itself and the
    // process lacks too: Windows defaults derived from the host (the host
    // machine only; a machine folder states its environment in full).
    std::optional<std::string> default_env(std::string_view name) const;

private:
    std::string folder_;
    std::vector<DriveSpec> drives_;
    bool elevated_ = false;
    std::string registry_dir_;
    std::string holders_file_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::vector<std::pair<std::string, std::string>> defaults_;
    friend struct MachineBuilder;
};

// The current machine: loaded from KIBRAX_MACHINE the first time it is asked
// for (the host when that variable is blank). A machine folder that cannot
// be loaded is reported by machine_load_error(), naming its file and the
// cause; every program's entry asks it first and refuses to start, so the
// host that stands in meanwhile is never worked on.
std::shared_ptr<const Machine> machine();
std::optional<Error> machine_load_error();
// Switches the current machine (tests; an empty folder means the host).
Status use_machine(const std::string& folder);
// Makes an already loaded machine current (a test restoring the one before).
void use_machine(std::shared_ptr<const Machine> m);

// A Windows environment variable: the machine's value, else the process's.
// Names are compared without ASCII case, as Windows does.
std::optional<std::string> env(std::string_view name);
// Sets or clears a variable of the process's environment (tests, and the
// variables a command passes to a child).
void set_process_env(std::string_view name, std::optional<std::string_view> value);

}  // namespace kibrax::platform
