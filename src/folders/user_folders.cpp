// The user-folder table, its registry values and the bounded measuring of a folder.
#include "folders/user_folders.h"

#include <limits>

#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "registry/changes.h"
#include "registry/key_read.h"
#include "transfer/destination.h"
#include "util/text.h"

namespace kibrax::folders {

namespace {

// Stands in for an unset USERPROFILE both in profile_folder and in expand_folder_refs, so a
// default location and an expanded one agree.
constexpr std::string_view kDefaultProfile = "C:\\Users\\Default";

std::string profile_folder() {
    std::optional<std::string> p = platform::env("USERPROFILE");
    return p ? *p : std::string(kDefaultProfile);
}

// Takes every trailing backslash: "D:\" becomes "D:", and a text of backslashes alone becomes
// empty. same_or_inside and folder_target_path both count on this form.
std::string trim_backslashes(std::string_view s) {
    while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
    return std::string(s);
}

// Reads and writes of the current user's keys both go through here, so a value goes back to the
// same registry view it was read from.
registry::Place hkcu(std::string_view key_path) { return *registry::Place::parse("HKCU", key_path, registry::kView64); }

std::vector<uint8_t> string_value_bytes(const ShellValue& v) {
    if (v.type != registry::kMultiSz) return registry::sz_bytes(v.text);
    // Line feeds back to the NULs they stood for, and the list's closing NUL.
    std::vector<uint8_t> out;
    for (uint16_t unit : utf8_to_utf16(v.text)) {
        if (unit == '\n') unit = 0;
        // Low byte first, as the registry stores UTF-16.
        out.push_back(static_cast<uint8_t>(unit & 0xff));
        out.push_back(static_cast<uint8_t>(unit >> 8));
    }
    // Two UTF-16 NULs: one ends the last string, the other ends the list. "a\nb" becomes 61 00 00
    // 00 62 00 00 00 00 00.
    out.insert(out.end(), {0, 0, 0, 0});
    return out;
}

// A change made alone. User Shell Folders and Shell Folders never share a
// commit: Shell Folders is touched only once User Shell Folders has changed,
// so a change there that fails leaves both as they were.
Status commit_one(registry::Changes& change) { return std::move(change.commit().front()); }

// Puts a single change in the set, because commit_one looks at the first status only.
Status set_value(std::string_view key_path, std::string_view name, const ShellValue& v) {
    registry::Changes change;
    change.set_value(hkcu(key_path), name, v.type, string_value_bytes(v));
    return commit_one(change);
}

// Shell Folders follows User Shell Folders when its key opens; what fails
// there is not reported: the folder's location is User Shell Folders'.
void follow_in_shell_folders(std::string_view name, const std::optional<ShellValue>& v) {
    const registry::Place sf = hkcu(kShellFoldersKey);
    if (!registry::open_key(sf).has_value()) return;
    // An empty v means the value was absent before a move, so restoring it means deleting it.
    // write_shell_folder always passes a value.
    registry::Changes change;
    if (v.has_value())
        change.set_value(sf, name, v->type, string_value_bytes(*v));
    else
        change.delete_value(sf, name);
    (void)change.commit();
}

// Tells the shell the folder moved. The host has no shell that caches these
// locations, so there is nobody to tell.
void notify_shell_updated(std::string_view) {}

}  // namespace

const std::array<UserFolderSpec, 6>& user_folder_table() {
    // Static storage keeps the row pointers handed out by find_user_folder valid for the whole
    // run. Downloads goes by its GUID in both keys, while Documents, for one, is stored under the
    // old name "Personal".
    static constexpr std::array<UserFolderSpec, 6> table{{
        {"downloads", "Downloads", "Downloads", "Downloads", "{374DE290-123F-4565-9164-39C4925E467B}",
         "{374DE290-123F-4565-9164-39C4925E467B}"},
        {"documents", "Documentos", "Documents", "Documents", "Personal", "Personal"},
        {"desktop", "Área de Trabalho", "Desktop", "Desktop", "Desktop", "Desktop"},
        {"pictures", "Imagens", "Pictures", "Pictures", "My Pictures", "My Pictures"},
        {"videos", "Vídeos", "Videos", "Videos", "My Video", "My Video"},
        {"music", "Músicas", "Music", "Music", "My Music", "My Music"},
    }};
    return table;
}

const UserFolderSpec* find_user_folder(std::string_view name) {
    // Lowered once so that it can be compared directly with the ids, which therefore must be lower
    // case in the table. Only ASCII letters fold: "musicas" and "MÚSICAS" both miss "Músicas",
    // while "MúSICAS" matches.
    const std::string wanted = winpath::ascii_lower(trim_unicode(name));
    for (const UserFolderSpec& row : user_folder_table()) {
        if (wanted == row.id || winpath::iequals_ascii(wanted, row.default_name) ||
            winpath::iequals_ascii(wanted, row.label_pt))
            return &row;
    }
    return nullptr;
}

std::optional<ShellValue> read_shell_folder_value(std::string_view key_path, std::string_view value_name) {
    auto key = registry::read_key(hkcu(key_path), 0);
    if (!key.has_value()) return std::nullopt;
    const registry::RegValue* v = key->value(value_name);
    if (v == nullptr) return std::nullopt;
    auto text = v->vtype == registry::kMultiSz ? registry::read_lines(*key, value_name)
                                               : registry::read_text(*key, value_name);
    if (!text.has_value()) return std::nullopt;
    // The type travels with the unexpanded text so that restore_shell_folder can write back a
    // reference such as %USERPROFILE% as it was, rather than the path it stood for.
    return ShellValue{std::move(*text), v->vtype};
}

std::string expand_folder_refs(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find('%', i);
        // A "%" without a partner ends the search; the append after the loop copies it and the
        // rest unchanged.
        if (open == std::string_view::npos) break;
        size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) break;
        out.append(text.substr(i, open - i));
        std::string_view name = text.substr(open + 1, close - open - 1);
        std::optional<std::string> value;
        // "%%" encloses no name, so the environment isn't asked and the first "%" is kept as text.
        if (!name.empty()) value = platform::env(name);
        if (!value && winpath::iequals_ascii(name, "USERPROFILE")) value = std::string(kDefaultProfile);
        if (value) {
            // The value goes straight to the output and is not scanned again, so a "%" inside it
            // is never taken for another reference.
            out += *value;
            i = close + 1;
        } else {
            // Not a variable: keep the first "%" and look again from the second.
            out += '%';
            out.append(name);
            // The closing "%" may open the next reference. In "50%x%USERPROFILE%" with x unset,
            // "50%x" is copied and the search resumes at the second "%", where USERPROFILE is
            // found. Skipping past it would lose that reference.
            i = close;
        }
    }
    out.append(text.substr(i));
    return out;
}

std::string read_shell_folders(const UserFolderSpec& row) {
    std::optional<ShellValue> v = read_shell_folder_value(kUserShellFoldersKey, row.user_shell_value);
    if (!v) v = read_shell_folder_value(kShellFoldersKey, row.shell_value);
    if (v) {
        // The test for empty comes after the expansion, so a text made only of variables with
        // empty values also falls through to the default location.
        std::string location = expand_folder_refs(trim_unicode(v->text));
        if (!location.empty()) return location;
    }
    return winpath::join(profile_folder(), row.default_name);
}

Status write_shell_folder(const UserFolderSpec& row, std::string_view path) {
    // Opened only to learn whether the key is there; the handle is not used. A missing key thus
    // ends the call before any value is written.
    KX_TRY_CTX(registry::open_key(hkcu(kUserShellFoldersKey)), "abrindo HKCU User Shell Folders");
    const ShellValue value{std::string(path), registry::kSz};
    KX_TRY_CTX(set_value(kUserShellFoldersKey, row.user_shell_value, value), "atualizando User Shell Folders\\{}",
               row.user_shell_value);
    // Comes after the write above has succeeded, so a failure there returns with Shell Folders
    // untouched.
    follow_in_shell_folders(row.shell_value, value);
    notify_shell_updated(path);
    return {};
}

Status restore_shell_folder(const UserFolderSpec& row, const std::optional<ShellValue>& user_shell,
                            const std::optional<ShellValue>& shell) {
    const registry::Place usf = hkcu(kUserShellFoldersKey);
    const registry::Key key = KX_TRY_CTX(registry::open_key(usf), "abrindo HKCU User Shell Folders");
    if (user_shell) {
        KX_TRY_CTX(set_value(kUserShellFoldersKey, row.user_shell_value, *user_shell),
                   "atualizando User Shell Folders\\{}", row.user_shell_value);
    } else if (key.value(row.user_shell_value) != nullptr) {
        // Reached only when the value exists now but didn't before the move. If it is absent
        // already, there is nothing to delete and no error to risk.
        registry::Changes change;
        change.delete_value(usf, row.user_shell_value);
        KX_TRY_CTX(commit_one(change), "atualizando User Shell Folders\\{}", row.user_shell_value);
    }
    // Uses the value saved from Shell Folders itself, not user_shell: the two keys can hold
    // different texts for one folder, such as a full path in one and a %USERPROFILE% reference in
    // the other.
    follow_in_shell_folders(row.shell_value, shell);
    notify_shell_updated(user_shell ? expand_folder_refs(user_shell->text) : std::string());
    return {};
}

std::pair<uint64_t, uint64_t> count_tree_capped(std::string_view folder, uint64_t cap) {
    uint64_t files = 0, bytes = 0, taken = 0;
    // A cap of 0 needs its own exit, because the callback counts an entry before it tests the cap.
    if (cap == 0 || !fs::is_dir(folder)) return {0, 0};
    fs::WalkOptions options;
    (void)fs::walk(folder, options, [&](const fs::WalkEntry& e) {
        // Folders and links use up the cap though they don't count as files. With a cap of 3, the
        // third entry is still counted and then ends the walk.
        ++taken;
        if (e.kind != fs::Kind::Dir && e.kind != fs::Kind::Link) {
            ++files;
            // Stops at the largest uint64_t instead of wrapping round to a small total. The test
            // subtracts from the maximum so that it can't overflow itself.
            bytes = e.size > std::numeric_limits<uint64_t>::max() - bytes ? std::numeric_limits<uint64_t>::max()
                                                                          : bytes + e.size;
        }
        return taken < cap;
    });
    return {files, bytes};
}

UserFolderInfo measure_user_folder(const UserFolderSpec& row, std::string_view system_drive) {
    UserFolderInfo info;
    info.id = row.id;
    info.label_pt = row.label_pt;
    info.label_en = row.label_en;
    info.path = read_shell_folders(row);
    // A share such as "\\server\share" has no colon in second place, so drive stays empty and
    // on_system_drive false.
    if (info.path.size() > 1 && info.path[1] == ':') {
        char letter = info.path[0];
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
        info.drive = std::string(1, letter) + ":";
    }
    info.exists = fs::is_dir(info.path);
    // For a tree of more than kListCap entries these are the counts up to the cap, not the totals.
    if (info.exists) std::tie(info.files, info.bytes) = count_tree_capped(info.path, kListCap);
    // An exact comparison: system_drive must come as an upper-case letter and a colon, like "C:",
    // which is why list_user_folders raises it first.
    info.on_system_drive = !info.drive.empty() && info.drive == system_drive;
    return info;
}

std::vector<UserFolderInfo> list_user_folders() {
    const std::string system_drive = winpath::ascii_upper(platform::env("SystemDrive").value_or("C:"));
    std::vector<UserFolderInfo> out;
    for (const UserFolderSpec& row : user_folder_table()) out.push_back(measure_user_folder(row, system_drive));
    return out;
}

std::vector<std::string> user_owned_places() {
    std::vector<std::string> out;
    auto add = [&](std::string_view text) {
        std::string place = expand_folder_refs(trim_unicode(text));
        // Drops blank texts as well as relative ones. Duplicates stay, so a folder named by
        // several sources appears several times.
        if (winpath::is_absolute(place)) out.push_back(std::move(place));
    };
    if (std::optional<std::string> profile = platform::env("USERPROFILE"); profile.has_value()) add(*profile);
    constexpr std::string_view kProfileList = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
    if (auto profiles = registry::read_key(*registry::Place::parse("HKLM", kProfileList, registry::kView64), 1))
        for (const registry::Key* sid : registry::subkeys_by_name(*profiles))
            if (auto image = registry::read_text(*sid, "ProfileImagePath")) add(*image);
    // Takes all readable text values of both keys, not just those in the table, so other shell
    // folders kept there are covered too.
    for (std::string_view key_path : {kUserShellFoldersKey, kShellFoldersKey}) {
        auto key = registry::read_key(hkcu(key_path), 0);
        if (!key.has_value()) continue;
        for (const registry::NamedValue& v : key->values())
            if (auto text = registry::read_text(*key, v.name)) add(*text);
    }
    // Adds the default locations as well, for folders that have no value in either key.
    for (const UserFolderSpec& row : user_folder_table()) add(read_shell_folders(row));
    return out;
}

bool same_or_inside(std::string_view a, std::string_view b) {
    const std::string x = winpath::ascii_lower(trim_backslashes(a));
    const std::string y = winpath::ascii_lower(trim_backslashes(b));
    if (x == y) return true;
    // The backslash after the outer path keeps "C:\Data2" from counting as inside "C:\Data". It
    // also needs the trimming above: "C:\" has become "C:", so in "C:\x" the backslash falls where
    // it is looked for.
    auto inside = [](const std::string& outer, const std::string& inner) {
        return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
               inner[outer.size()] == '\\';
    };
    return inside(x, y) || inside(y, x);
}

Result<std::string> folder_target_path(std::string_view id, std::string_view destination) {
    const UserFolderSpec* row = find_user_folder(id);
    if (row == nullptr) return fail("pasta de usuário desconhecida: {}", id);
    std::string dest = trim_backslashes(trim_unicode(destination));
    if (dest.empty()) return fail("informe uma pasta de destino");
    size_t cut = dest.find_last_of('\\');
    std::string_view last = cut == std::string::npos ? std::string_view(dest) : std::string_view(dest).substr(cut + 1);
    // A bare drive ("D:") has no last component.
    bool bare_drive = cut == std::string::npos && last.size() == 2 && last[1] == ':';
    std::string target = dest;
    // For downloads, "D:\" has been trimmed to "D:" and gives "D:\Downloads", "D:\Stuff" gives
    // "D:\Stuff\Downloads", and "D:\downloads" stays as typed.
    if (bare_drive || !(winpath::iequals_ascii(last, row->default_name) || winpath::iequals_ascii(last, row->label_pt)))
        target = dest + "\\" + std::string(row->default_name);
    // Checked only once the target is complete: a relative "backup" gets this far as
    // "backup\Downloads" and is refused here.
    KX_TRY(transfer::require_full_destination(target, dest));
    return target;
}

}  // namespace kibrax::folders
