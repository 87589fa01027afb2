// The offline rescue scan: what can be saved from the disk of a PC that no
// longer starts, read without writing a byte to it. Its SOFTWARE hive is
// untrusted input, read through the bounded offline hive reader.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/hive.h"
#include "util/error.h"
#include "util/json.h"

namespace kibrax::rescue {

// More subkeys than this under one Uninstall key is no real hive.
inline constexpr size_t kMaxUninstallEntries = 65536;

struct OfflineUserFolder {
    std::string name;
    std::string path;
    uint64_t bytes = 0;
    uint64_t files = 0;
    bool partial = false;

    bool operator==(const OfflineUserFolder&) const = default;
    static constexpr auto json_record() {
        using namespace json;
        return record("OfflineUserFolder", field("name", &OfflineUserFolder::name),
                      field("path", &OfflineUserFolder::path), field("bytes", &OfflineUserFolder::bytes),
                      field("files", &OfflineUserFolder::files), field("partial", &OfflineUserFolder::partial));
    }
};

struct OfflineUser {
    std::string name;
    std::string path;
    uint64_t total_bytes = 0;
    uint64_t total_files = 0;
    std::vector<OfflineUserFolder> folders;

    bool operator==(const OfflineUser&) const = default;
    static constexpr auto json_record() {
        using namespace json;
        return record("OfflineUser", field("name", &OfflineUser::name), field("path", &OfflineUser::path),
                      field("total_bytes", &OfflineUser::total_bytes), field("total_files", &OfflineUser::total_files),
                      field("folders", &OfflineUser::folders));
    }
};

struct OfflineProgram {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> publisher;
    std::string arch;
    std::optional<std::string> install_location;
    std::optional<uint64_t> estimated_size_kb;

    bool operator==(const OfflineProgram&) const = default;
    static constexpr auto json_record() {
        using namespace json;
        return record("OfflineProgram", field("name", &OfflineProgram::name),
                      field("version", &OfflineProgram::version), field("publisher", &OfflineProgram::publisher),
                      field("arch", &OfflineProgram::arch),
                      field("install_location", &OfflineProgram::install_location),
                      field("estimated_size_kb", &OfflineProgram::estimated_size_kb));
    }
};

struct OfflineScan {
    std::string root;
    bool windows_found = false;
    std::optional<std::string> os_name;
    std::vector<OfflineUser> users;
    std::vector<OfflineProgram> programs;
    std::optional<std::string> windows_key_masked;
    std::vector<std::string> notes;
    // The disk's own MachineGuid, for its passport; not part of the answer.
    std::optional<std::string> machine_guid;

    static constexpr auto json_record() {
        using namespace json;
        return record("OfflineScan", field("root", &OfflineScan::root),
                      field("windows_found", &OfflineScan::windows_found), field("os_name", &OfflineScan::os_name),
                      field("users", &OfflineScan::users), field("programs", &OfflineScan::programs),
                      field("windows_key_masked", &OfflineScan::windows_key_masked),
                      field("notes", &OfflineScan::notes));
    }
};

// Errors: "informe a letra ou pasta raiz do disco offline (ex.: E:\)" for a
// blank root, "unidade ou pasta não encontrada: {}" for one that is not a
// folder. Everything else that goes wrong is a note.
Result<OfflineScan> scan_offline_windows(std::string_view root);

// What the scan reads from the SOFTWARE hive's bytes (the registry steps):
// version, masked key, programs, MachineGuid and their notes. A damaged hive
// gives notes, never an error or a crash.
void read_offline_software(std::string_view bytes, OfflineScan& scan);

using TakenPairs = std::set<std::pair<std::string, std::string>>;
void offline_uninstall_entries(const platform::OfflineHive& hive, platform::OfflineHive::Node root,
                               std::string_view path, std::string_view arch, TakenPairs& taken,
                               std::vector<OfflineProgram>& out);
// The value's text trimmed; absent when missing, not a text, unreadable or blank.
std::optional<std::string> offline_string_value(const platform::OfflineHive& hive, platform::OfflineHive::Node key,
                                                std::string_view name);

}  // namespace kibrax::rescue
