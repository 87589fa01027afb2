// The programs Windows knows as installed, read from the uninstall keys, and
// the questions the rest of the system asks about one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kibrax::scan {

// Where every uninstall entry lives, below the hive.
inline constexpr std::string_view kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// One subkey of an uninstall key. Optional texts are never empty and never
// start or end with white space; they are stored as read (no expansion, no
// normalisation).
struct InstalledProgram {
    std::string name;                          // DisplayName, never empty
    std::optional<std::string> version;        // DisplayVersion
    std::optional<std::string> publisher;      // Publisher
    std::string hive;                          // "HKLM" or "HKCU"
    std::string key_path;                      // kUninstallKey + "\" + subkey name
    std::string arch;                          // "x64" or "x86" (the view read)
    std::optional<std::string> install_location;
    std::optional<std::string> uninstall_string;
    std::optional<std::string> display_icon;
    std::optional<uint64_t> estimated_size_kb; // EstimatedSize, as stored (KiB)
    bool system_component = false;             // SystemComponent is a DWORD equal to 1
    bool is_update = false;                    // ParentKeyName, or an update ReleaseType

    bool operator==(const InstalledProgram&) const = default;
};

// The whole scan: HKLM in the 64-bit view, HKLM in the 32-bit view, HKCU;
// sorted stably by name (is_less_name_nocase) with neighbouring duplicates
// (same name without ASCII case, version, key path and arch) dropped, the
// first kept. Never fails: what cannot be read contributes nothing. Reads the
// registry anew on every call.
std::vector<InstalledProgram> list_installed_programs();

// The entries of one uninstall key (hive "HKLM" or "HKCU", arch "x64" or
// "x86", view text as the registry functions take it), in the order the
// registry lists the subkeys. Subkeys without a DisplayName are left out.
std::vector<InstalledProgram> read_uninstall_entries(std::string_view hive, std::string_view arch,
                                                     std::string_view view);

// A REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ value as trimmed text (lines of a
// REG_MULTI_SZ joined by line feeds, nothing expanded); absent when missing,
// of another type, or blank.
std::optional<std::string> reg_read_string(std::string_view hive, std::string_view key_path,
                                           std::string_view view, std::string_view value_name);

// Copies of the records that are neither system components nor updates, in
// the order given.
std::vector<InstalledProgram> movable_programs(const std::vector<InstalledProgram>& programs);
// One step of that filter: the index of the next movable record at or after
// from, or programs.size().
size_t next_movable_program(const std::vector<InstalledProgram>& programs, size_t from);
std::vector<InstalledProgram> collect_movable_programs(const std::vector<InstalledProgram>& programs);

// The install folder: InstallLocation (trimmed, quotes removed, as written),
// else the folder of the program named by UninstallString (quoted path, or a
// first token ending in .exe that is not msiexec). Never tests the disk.
std::optional<std::string> find_install_dir(const InstalledProgram& program);

// True for an HKLM entry, or when the install folder lies under Program Files
// or the Windows folder: the "c:\program files" and "c:\windows" texts and
// this machine's ProgramFiles, ProgramFiles(x86), ProgramW6432, windir and
// SystemRoot folders.
bool needs_admin_to_move(const InstalledProgram& program);

// Why the program must not be moved, in Portuguese; absent when nothing
// blocks it.
std::optional<std::string> relocate_blocker_text(const InstalledProgram& program);

}  // namespace kibrax::scan
