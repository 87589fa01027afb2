// The junk catalogue and the measuring walk.
#include "cleanup/junk.h"

#include <algorithm>

#include "folders/user_folders.h"
#include "platform/env_text.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax::cleanup {

namespace {

// Folders held open at once by the walks of this area.
constexpr size_t kOpenDirs = 10;

const std::optional<std::string> kNoNote;

// A folder variable fit to build a junk place on: set, valid, not blank and
// not a whole drive (TEMP="C:\" would make the user-temp place the drive).
std::optional<std::string> folder_var(std::string_view var, std::string_view rel) {
    std::optional<std::string> value = platform::env(var);
    // A blank value trims to "", which counts as a root, so this one test refuses both blank
    // values and drives.
    if (!value.has_value() || is_root_path(trim_unicode(*value))) return std::nullopt;
    return join_env_path(var, rel);
}

// A folder at the root of the drive SystemDrive names ("C:" -> "C:\name").
std::optional<std::string> system_drive_path(std::string_view name) {
    std::optional<std::string> value = platform::env("SystemDrive");
    // Without a drive letter to read, the joined text would not be a folder at a drive root, so
    // none is given and push_junk_if_exists drops the place.
    if (!value.has_value() || !winpath::drive_letter(trim_unicode(*value)).has_value()) return std::nullopt;
    return join_env_path("SystemDrive", name);
}

// Looks for profile folders in each browser's data folder and offers their caches one by one. A
// browser whose data folder cannot be listed, for instance because it is not installed, is passed
// over without affecting the others.
void push_browser_caches(JunkCatalogue& list, const std::vector<std::string>& user_places) {
    struct Browser {
        std::string_view label;
        std::string_view data;
    };
    static constexpr Browser kBrowsers[] = {
        {"Brave", "BraveSoftware\\Brave-Browser\\User Data"},
        {"Chrome", "Google\\Chrome\\User Data"},
        {"Edge", "Microsoft\\Edge\\User Data"},
    };
    static constexpr std::string_view kCaches[] = {"Cache", "Code Cache", "GPUCache", "Service Worker\\CacheStorage"};
    for (const Browser& b : kBrowsers) {
        std::optional<std::string> data = folder_var("LOCALAPPDATA", b.data);
        if (!data.has_value()) continue;
        auto entries = fs::list(*data);
        if (!entries.has_value()) continue;
        for (const fs::DirEntry& e : *entries) {
            // The space in "Profile " matters: "Profile 2" is taken, "Profiles" is not. Other
            // folders beside the profiles are ignored.
            if (e.name != "Default" && !e.name.starts_with("Profile ")) continue;
            const std::string& profile = e.name;
            const std::string folder = winpath::join(*data, profile);
            for (std::string_view cache : kCaches) {
                std::string shown;
                // Only the title is changed: "Service Worker\CacheStorage" is shown as "Chrome -
                // Service Worker / CacheStorage (Profile 1)", while the path below is joined from
                // the unchanged text.
                for (char c : cache) {
                    if (c == '\\') shown += " / ";
                    else shown += c;
                }
                // Caches a profile does not have need no check here, since the call appends
                // existing folders only.
                push_junk_if_exists(list, user_places, std::string(b.label) + " - " + shown + " (" + profile + ")",
                                    winpath::join(folder, cache), "browser-cache", true,
                                    "cache só; senhas e histórico não são tocados");
            }
        }
    }
}

}  // namespace

std::optional<std::string> join_env_path(std::string_view var, std::string_view rel) {
    std::optional<std::string> value = platform::env_text_not_blank(var);
    if (!value.has_value()) return std::nullopt;
    std::string out = std::move(*value);
    // Only a backslash counts as an ending separator. "C:\Temp" with an empty rel becomes
    // "C:\Temp\", and "C:\" with "a" becomes "C:\a", not "C:\\a".
    if (!out.ends_with('\\')) out += '\\';
    out += rel;
    return out;
}

bool is_root_path(std::string_view path) {
    // The verbatim prefix goes first and the dot steps next, so that a drive written as "\\?\C:\"
    // or "C:\a\.." is left with no components and is recognised as a root.
    return winpath::components(winpath::resolve_dots(winpath::strip_verbatim(path))).empty();
}

std::optional<std::string> user_place_held(std::string_view path, const std::vector<std::string>& user_places) {
    // Both sides are compared as written and as resolved, up to four pairs for each user place, so
    // a link on either side does not hide the match. When resolving fails, the written form alone
    // is compared.
    std::vector<std::string> forms = {std::string(path)};
    if (auto real = fs::canonical(path); real.has_value()) forms.push_back(std::move(*real));
    for (const std::string& place : user_places) {
        std::vector<std::string> places = {place};
        if (auto real = fs::canonical(place); real.has_value()) places.push_back(std::move(*real));
        // The question is whether the user's place lies within the candidate, not the reverse.
        // Swapping the arguments would refuse a cache merely for lying inside the profile, while a
        // candidate holding the whole profile would pass.
        for (const std::string& f : forms)
            for (const std::string& p : places)
                if (winpath::is_within(p, f)) return place;
    }
    return std::nullopt;
}

std::string user_place_reason(std::string_view user_place) {
    return "não é lixo: é ou contém a pasta do usuário " + std::string(user_place);
}

void push_junk_if_exists(JunkCatalogue& list, const std::vector<std::string>& user_places, std::string name,
                         std::optional<std::string> path, std::string category, bool enabled,
                         std::optional<std::string> note) {
    // Places that are absent or written as a root vanish without a trace; left_out is only for
    // existing places that hold something of the user's.
    if (!path.has_value() || is_root_path(*path) || !fs::is_dir(*path)) return;
    // A place that is a link to a whole drive is a whole drive.
    auto real = fs::canonical(*path);
    // A folder whose real location cannot be found is dropped too, because it could not be shown
    // to be something other than a whole drive.
    if (!real.has_value() || is_root_path(*real)) return;
    // The path as written is passed, since user_place_held resolves links itself.
    if (std::optional<std::string> owned = user_place_held(*path, user_places); owned.has_value()) {
        list.left_out.push_back(
            LeftOutJunk{std::move(name), std::move(*path), std::move(category), user_place_reason(*owned)});
        return;
    }
    list.entries.push_back(JunkEntry{std::move(name), std::move(*path), std::move(category), std::move(note), enabled});
}

// Builds the list by one call per place, and the order of the calls is the order of the entries.
// Each call drops or diverts its own place, so a missing folder or variable never stops the rest.
JunkCatalogue junk_catalogue() {
    JunkCatalogue out;
    // Read once and handed to every call, so all places are judged against the same set of user
    // folders.
    const std::vector<std::string> owned = folders::user_owned_places();
    // Gives none when LOCALAPPDATA is unfit, which drops every place built on it at once.
    auto local = [](std::string_view rel) { return folder_var("LOCALAPPDATA", rel); };
    push_junk_if_exists(out, owned, "Arquivos temporários do Windows", "C:\\Windows\\Temp", "windows-temp", true, kNoNote);
    push_junk_if_exists(out, owned, "Temporários do usuário", folder_var("TEMP", ""), "user-temp", true, kNoNote);
    push_junk_if_exists(out, owned, "Cache de atualização do Windows", "C:\\Windows\\SoftwareDistribution\\Download",
                        "update-cache", true, "o Windows baixa de novo quando precisar");
    // The false here and in later calls keeps a place in the list but not enabled by default; the
    // note tells the user what emptying it means.
    push_junk_if_exists(out, owned, "Miniaturas e cache de fontes", local("Microsoft\\Windows\\Explorer"), "thumbnail-cache",
                        false, "pode reduzir o cache de miniaturas; o Windows recria");
    push_junk_if_exists(out, owned, "Relatórios de falha", local("CrashDumps"), "crash-dumps", true, kNoNote);
    push_junk_if_exists(out, owned, "Minidumps do Windows", "C:\\Windows\\Minidump", "crash-dumps", true, kNoNote);
    push_junk_if_exists(out, owned, "Logs de instalação do Windows", "C:\\Windows\\Logs\\CBS", "windows-temp", true, kNoNote);
    push_junk_if_exists(out, owned, "Cache do Docker", local("Docker\\wsl"), "package-cache", false,
                        "só remova com o Docker fechado");
    push_junk_if_exists(out, owned, "Cache npm", local("npm-cache"), "package-cache", true,
                        "o próximo npm install baixa de novo");
    push_junk_if_exists(out, owned, "Cache pnpm", local("pnpm-cache"), "package-cache", true, kNoNote);
    push_junk_if_exists(out, owned, "Cache yarn", local("Yarn"), "package-cache", true, kNoNote);
    push_junk_if_exists(out, owned, "Cache pip", local("pip"), "package-cache", true, kNoNote);
    push_junk_if_exists(out, owned, "Cache de build do cargo", local("cargo\\registry\\cache"), "package-cache", true, kNoNote);
    // Must stay off by default: as the note says, these are installed programs, and deleting them
    // uninstalls them.
    push_junk_if_exists(out, owned, "Instaladores do WinGet", local("Microsoft\\WinGet\\Packages"), "package-cache", false,
                        "são programas instalados - apagar desinstala");
    // With SystemDrive set to "C:" this is "C:\$Recycle.Bin".
    push_junk_if_exists(out, owned, "Lixeira (por perfil)", system_drive_path("$Recycle.Bin"), "recycle-bin", false,
                        "é lixo, mas é SEU lixo: confira antes");
    push_browser_caches(out, owned);
    push_junk_if_exists(out, owned, "Instalação anterior do Windows", system_drive_path("Windows.old"), "old-windows", false,
                        "o Windows remove sozinho em 10 dias; apagar agora perde o rollback");
    return out;
}

// Walks every entry in turn and answers exactly one category for each, even when its folder has
// vanished or cannot be walked; such a place shows the zeros it started with or what was counted
// so far.
std::vector<JunkCategory> junk_sizes(const std::vector<JunkEntry>& entries) {
    std::vector<JunkCategory> out;
    out.reserve(entries.size());
    for (const JunkEntry& e : entries) {
        // The values follow the field order of JunkCategory, the two zeros being bytes and then
        // files. Reordering the fields there would need the same change here.
        JunkCategory c{e.name, e.path, e.category, 0, 0, e.enabled_by_default, e.note};
        fs::WalkOptions options;
        options.include_root = false;
        options.max_open_dirs = kOpenDirs;
        // A folder that cannot be read only makes the place smaller.
        (void)fs::walk(e.path, options, [&](const fs::WalkEntry& w) {
            // Folders and links add nothing: files of 300 and 200 bytes beside a subfolder give 2
            // files and 500 bytes.
            if (w.kind == fs::Kind::File) {
                ++c.files;
                c.bytes += w.size;
            }
            return true;
        });
        out.push_back(std::move(c));
    }
    std::stable_sort(out.begin(), out.end(), [](const JunkCategory& a, const JunkCategory& b) { return a.bytes > b.bytes; });
    return out;
}

}  // namespace kibrax::cleanup
