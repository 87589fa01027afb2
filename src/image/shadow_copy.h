// Volume Shadow Copy snapshots, taken and deleted through PowerShell's CIM
// class Win32_ShadowCopy (vssadmin as the fallback for deletion).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kibrax::image {

// Owns one snapshot: discarding it (or release()) deletes the snapshot once,
// ignoring any failure of the deletion.
class SnapshotGuard {
public:
    SnapshotGuard(std::string device, std::string id, std::string volume)
        : device_(std::move(device)), id_(std::move(id)), volume_(std::move(volume)), held_(true) {}
    SnapshotGuard(SnapshotGuard&& other) noexcept;
    SnapshotGuard& operator=(SnapshotGuard&& other) noexcept;
    SnapshotGuard(const SnapshotGuard&) = delete;
    SnapshotGuard& operator=(const SnapshotGuard&) = delete;
    ~SnapshotGuard() { release(); }

    const std::string& device() const { return device_; }  // the snapshot's device path
    const std::string& id() const { return id_; }          // braced GUID
    const std::string& volume() const { return volume_; }  // "C:\"
    bool held() const { return held_; }
    void release();

private:
    std::string device_;
    std::string id_;
    std::string volume_;
    bool held_ = false;
};

// Takes a client-accessible snapshot of the drive the text names. Fails with
// the elevation message when not administrator (before anything else),
// "volume inválido: {}", "chamando PowerShell CIM para criar snapshot VSS"
// when PowerShell cannot start, "o VSS não devolveu um snapshot para {}: ({})".
Result<SnapshotGuard> vss_create_snapshot(std::string_view volume);
// Deletes a snapshot by its id: PowerShell first, then vssadmin.
Status vss_delete_snapshot(std::string_view id);

bool is_braced_guid(std::string_view text);
// The first line that is not blank, trimmed.
std::optional<std::string> first_nonempty_line(const std::vector<std::string>& lines);

}  // namespace kibrax::image
