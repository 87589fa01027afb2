// The settings profile file: its records, the catalogue of the eleven
// sections it captures, its companion folder and its strict reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace kibrax::profile {

inline constexpr std::string_view kProfileSchema = "kibrax/profile/1";

struct SectionValue {
    std::string name;       // "" is the key's default value
    uint32_t vtype = 0;     // registry type number
    std::string bytes_hex;  // the raw data, two lowercase digits a byte
    bool operator==(const SectionValue&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("SectionValue", field("name", &SectionValue::name), field("vtype", &SectionValue::vtype),
                      field("bytes_hex", &SectionValue::bytes_hex));
    }
};

struct FileRef {
    std::string origin;  // full path on the exporting PC
    std::string stored;  // file name inside the companion folder
    bool operator==(const FileRef&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("FileRef", field("origin", &FileRef::origin), field("stored", &FileRef::stored));
    }
};

using SubkeyValues = std::pair<std::string, std::vector<SectionValue>>;

struct SectionSnapshot {
    std::string id;
    std::string title;
    std::string description;
    std::string hive;
    std::string path;
    bool machine_specific = false;
    std::vector<SectionValue> values;
    std::vector<SubkeyValues> subkeys;
    std::vector<FileRef> files;
    bool operator==(const SectionSnapshot&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        using S = SectionSnapshot;
        return record("SectionSnapshot", field("id", &S::id), field("title", &S::title),
                      field("description", &S::description), field("hive", &S::hive), field("path", &S::path),
                      field("machine_specific", &S::machine_specific), field("values", &S::values),
                      field("subkeys", &S::subkeys), field("files", &S::files));
    }
};

struct BrowserProfileInfo {
    std::string browser;
    std::string profile_name;
    std::string path;
    bool has_bookmarks = false;
    uint64_t extensions_count = 0;
    std::string dpapi_note;
    bool operator==(const BrowserProfileInfo&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        using B = BrowserProfileInfo;
        return record("BrowserProfileInfo", field("browser", &B::browser), field("profile_name", &B::profile_name),
                      field("path", &B::path), field("has_bookmarks", &B::has_bookmarks),
                      field("extensions_count", &B::extensions_count), field("dpapi_note", &B::dpapi_note));
    }
};

struct ProfileExtras {
    std::vector<BrowserProfileInfo> browsers;
    std::vector<std::string> user_tasks;
    std::vector<std::string> wifi_exported;
    std::optional<std::string> wifi_security_note;
    bool operator==(const ProfileExtras&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        using E = ProfileExtras;
        return record("ProfileExtras", defaulted("browsers", &E::browsers), defaulted("user_tasks", &E::user_tasks),
                      defaulted("wifi_exported", &E::wifi_exported),
                      field("wifi_security_note", &E::wifi_security_note));
    }
};

struct ProfileImage {
    std::string schema{kProfileSchema};
    uint64_t created = 0;
    std::string host;
    std::string user;
    std::vector<SectionSnapshot> sections;
    ProfileExtras extras;
    bool operator==(const ProfileImage&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        using P = ProfileImage;
        return record("ProfileImage", field("schema", &P::schema), field("created", &P::created),
                      field("host", &P::host), field("user", &P::user), field("sections", &P::sections),
                      defaulted("extras", &P::extras));
    }
};

// One entry of the section catalogue (never stored as such).
struct ProfileSection {
    std::string id;
    std::string title;
    std::string description;
    std::string hive;
    std::string path;
    uint32_t subkey_depth = 0;  // 0: the key's own values; 1: also its direct subkeys'
    bool machine_specific = false;
};

ProfileSection make_profile_section(std::string id, std::string title, std::string description, std::string path,
                                    uint32_t subkey_depth, bool machine_specific);
// The eleven sections, in the order every profile lists them.
const std::vector<ProfileSection>& profile_sections();

// "abrir {}" over the system's error.
Error open_context(std::string_view path, Error cause);


// Reads a profile or journal the user picked, at most max_bytes: a system
// error under "abrir {}" (a missing file keeps its os error 2 beneath), a
// device, pipe or folder ("{} is not a file") or a larger file ("{} is larger
// than {} bytes") refused as such, before any read.
Result<std::string> read_picked_file(std::string_view path, uint64_t max_bytes);

// Reads and checks one profile file: read_picked_file's errors, the JSON
// reader's message, or "arquivo não é um perfil Kibrax (schema {})". Nothing
// else is checked.
Result<ProfileImage> read_profile(std::string_view path);

// The file's text: pretty, two-space indent, no final line feed.
std::string profile_text(const ProfileImage& image);

// The companion folder of a profile file: its path with ".files" appended.
std::string companion_folder(std::string_view profile_path);

}  // namespace kibrax::profile
