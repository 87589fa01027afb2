// The six Windows user folders of the current user: where the registry says
// each one is, how big it is, and how a move points it elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace kibrax::folders {

struct UserFolderSpec {
    std::string_view id;
    std::string_view label_pt;
    std::string_view label_en;
    std::string_view default_name;
    std::string_view user_shell_value;  // value name under User Shell Folders
    std::string_view shell_value;       // value name under Shell Folders
};

inline constexpr std::string_view kUserShellFoldersKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
inline constexpr std::string_view kShellFoldersKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// In the order the page lists them.
const std::array<UserFolderSpec, 6>& user_folder_table();

// The row whose id, default name or Portuguese label equals the trimmed name
// (ASCII letters without case; other characters exactly).
const UserFolderSpec* find_user_folder(std::string_view name);

// A string value under HKEY_CURRENT_USER as stored: its text (not expanded;
// trailing NULs dropped, the inner NULs of a REG_MULTI_SZ as line feeds) and
// its type. Nothing for a missing key or value, a refused key or a value that
// is not REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ.
struct ShellValue {
    std::string text;
    uint32_t type = 1;
    bool operator==(const ShellValue&) const = default;
};
std::optional<ShellValue> read_shell_folder_value(std::string_view key_path, std::string_view value_name);

// Every %NAME% reference replaced by the variable's value (USERPROFILE falls
// back to "C:\Users\Default"); a variable that is not set stays as written.
std::string expand_folder_refs(std::string_view text);

// The folder's location: the User Shell Folders value, else the Shell
// Folders value, trimmed and expanded; the profile folder joined with the
// default name when neither holds a non-blank text. Never fails.
std::string read_shell_folders(const UserFolderSpec& row);

// Makes path the folder's location: User Shell Folders (which must exist)
// gets it as REG_SZ, and so does Shell Folders when that key exists (its
// failures are ignored). Fails with "abrindo HKCU User Shell Folders" or
// "atualizando User Shell Folders\{value}"; nothing was changed then.
Status write_shell_folder(const UserFolderSpec& row, std::string_view path);

// Puts back values as a move found them: each present value is written with
// its own text and type, each absent one is deleted. Shell Folders is only
// touched when the key exists, and its failures are ignored. Fails like
// write_shell_folder for User Shell Folders.
Status restore_shell_folder(const UserFolderSpec& row, const std::optional<ShellValue>& user_shell,
                            const std::optional<ShellValue>& shell);

// Files and bytes of a tree, looking at no more than cap walker entries (the
// folder itself and its sub-folders take places too). 0 and 0 when folder
// is not an existing folder. Never fails.
std::pair<uint64_t, uint64_t> count_tree_capped(std::string_view folder, uint64_t cap);

struct UserFolderInfo {
    std::string id;
    std::string label_pt;
    std::string label_en;
    std::string path;
    std::string drive;         // "D:", or "" when the path has no drive letter
    bool on_system_drive = false;
    bool exists = false;
    uint64_t files = 0;
    uint64_t bytes = 0;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("UserFolderInfo", field("id", &UserFolderInfo::id),
                      field("label_pt", &UserFolderInfo::label_pt),
                      field("label_en", &UserFolderInfo::label_en), field("path", &UserFolderInfo::path),
                      field("drive", &UserFolderInfo::drive),
                      field("on_system_drive", &UserFolderInfo::on_system_drive),
                      field("exists", &UserFolderInfo::exists), field("files", &UserFolderInfo::files),
                      field("bytes", &UserFolderInfo::bytes));
    }
};

// Entries looked at per folder by the listing.
inline constexpr uint64_t kListCap = 50'000;

UserFolderInfo measure_user_folder(const UserFolderSpec& row, std::string_view system_drive);
// The six folders in table order, measured one after the other.
std::vector<UserFolderInfo> list_user_folders();

// The places that hold what the user owns and that no cleaning may empty:
// each profile folder (the ProfileImagePath values of ProfileList and
// USERPROFILE), every string value of User Shell Folders and Shell Folders
// and the six folders' locations, expanded, blank and relative ones left
// out. Never fails.
std::vector<std::string> user_owned_places();

// True when either path is the other or lies inside it (trailing
// backslashes dropped, ASCII case folded, taken as written otherwise).
bool same_or_inside(std::string_view a, std::string_view b);

// Where a move of the folder to destination puts it: the destination itself
// when its last component is already the default name or the Portuguese
// label, else destination\default name. Fails with "pasta de usuário
// desconhecida: {}", "informe uma pasta de destino" or, when the target is
// not a full path (no drive root or share), "o destino precisa ser um
// caminho completo: {}".
Result<std::string> folder_target_path(std::string_view id, std::string_view destination);

}  // namespace kibrax::folders
