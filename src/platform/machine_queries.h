// Questions about the machine the system runs on, each answered from scratch
// on every call, synchronously on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kibrax::platform {

// One drive. Its JSON form has the keys in this order.
struct DriveInfo {
    std::string root;                       // "C:\"
    std::string label;                      // "Disco D:" when the volume has none
    std::optional<std::string> filesystem;  // nothing when the volume cannot tell
    std::string kind;                       // "removable", "fixed", "network" or "ram"
    uint64_t total_bytes = 0;
    uint64_t free_bytes = 0;                // all free space, not only the user's quota
};

// Whether the process runs as administrator: HKU\S-1-5-19 opens. The host
// machine (no machine folder) has no description to say so: there the
// answer is whether the process runs as root.
bool is_admin();

// Starts a second, elevated copy of the running program (no arguments; on
// the host through pkexec) and waits for the outcome of the elevation: the
// elevated copy says it started (announce_elevated_start), or pkexec ends
// (0: the elevated copy ran and ended; any other code: the prompt was refused
// or failed). Does not end this process. Fails with "o Windows não abriu
// como administrador (o aviso do UAC foi cancelado?)" when the elevated copy
// cannot be started or the elevation was refused.
Status relaunch_as_admin();
// In a copy started by relaunch_as_admin: tells the copy that started it
// that the elevation worked. Does nothing in any other process.
void announce_elevated_start();

// "Windows 11 Pro 23H2 (build 22631.4460)" from the key
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion; nothing when it cannot be opened.
std::optional<std::string> windows_name();

// The machine's own identifier: on a machine folder the MachineGuid of
// HKLM\SOFTWARE\Microsoft\Cryptography, on the host /etc/machine-id;
// nothing when it cannot be read or is blank.
std::optional<std::string> machine_guid();

// The machine's drives A to Z; optical drives, missing roots and drives
// whose sizes cannot be read are left out.
std::vector<DriveInfo> list_drives();

// What GetDiskFreeSpaceW tells of a drive root ("F:\\"): the file system's
// allocation units. On this host a sector is 512 bytes, a cluster the file
// system's fragment size, and the clusters cover the drive's total size.
// Fails with the OS error for a text that is no drive root of the machine, a
// drive whose root is missing, or a Read fault injected on the root.
struct DiskGeometry {
    uint32_t sectors_per_cluster = 0;
    uint32_t bytes_per_sector = 0;
    uint64_t total_clusters = 0;
};
Result<DiskGeometry> disk_geometry(std::string_view root);
// The file system name GetVolumeInformationW gives for a drive root ("NTFS");
// nothing when the drive cannot tell (a drive described without one).
std::optional<std::string> volume_filesystem(std::string_view root);

// "{name} (pid {n})" or "service '{name}'" for each holder of the file,
// sorted by bytes and without repeats; empty when nothing holds it or the
// query fails. On the host from /proc; on a machine folder from its
// description; faults injected with inject_holder on either.
std::vector<std::string> lock_holders(std::string_view path);

}  // namespace kibrax::platform
