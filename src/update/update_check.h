// The update check: is a newer version published, where is it, what changed.
// It never downloads or installs anything. A Store-managed copy answers a
// fixed status without touching the network; every other copy fetches
// latest.json from the download server through a hidden PowerShell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace kibrax::update {

// The running program's version.
inline constexpr std::string_view kOwnVersion = "0.6.1";

inline constexpr std::string_view kStoreNotes =
    "Atualizações gerenciadas pela Microsoft Store. Abra a Biblioteca da Microsoft Store para atualizar.";

// The answer of the check. Every text is present, empty when unknown.
struct UpdateStatus {
    std::string current_version;
    std::string latest_version;
    bool update_available = false;
    bool managed_by_store = false;
    std::string download_url;
    std::string sha256;
    std::string checksums_url;
    std::string published_at;
    std::string notes;
};

// The status as a JSON object with its keys in declared order.
nlohmann::ordered_json to_json(const UpdateStatus& status);

struct VersionTriple {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    auto operator<=>(const VersionTriple&) const = default;
};

// "v1.2.3-beta" -> (1, 2, 3); a missing minor or patch is 0; pieces after the
// third are ignored; nothing when a used piece is not a run of digits that
// fits in 64 bits.
std::optional<VersionTriple> parse_version_triple(std::string_view text);

// Reads a latest.json document against the own version. Fails with
// "interpretando latest.json" (the reader's error beneath) when the document
// is not a readable descriptor; an unreadable version is no failure.
Result<UpdateStatus> parse_latest_json(std::string_view own_version, std::string_view document);

// The store decision from its three inputs, first match wins: an override
// ("1"/"yes"/"true", "0"/"no"/"false"), a package identity, the executable's
// path (a WindowsApps or Store folder, or a "store-managed.flag" file beside
// it). exe is a Windows path text or a host path.
bool decide_store_managed(const std::optional<std::string>& exe,
                          const std::optional<std::string>& override_value, bool has_identity);

// decide_store_managed with the running executable, KIBRAX_STORE_MANAGED and
// PackageFamilyName.
bool is_store_managed();

// The Store status, answered without any request.
UpdateStatus store_status();

// The whole check. Failures, each the outermost text of its error:
// "consultando latest.json" (PowerShell could not be started),
// "não foi possível consultar atualizações: {}" (it ended with an error),
// "interpretando latest.json" (its answer is not a readable descriptor).
Result<UpdateStatus> check_update();

// The PowerShell script that fetches the given address and prints its body.
std::string fetch_script(std::string_view url);

}  // namespace kibrax::update
