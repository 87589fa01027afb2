// The junk catalogue and the measuring walk.
#include "cleanup/junk.h"

#include <algorithm>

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
    if (!value.has_value() || is_root_path(trim_unicode(*value))) return std::nullopt;
    return join_env_path(var, rel);
}

// A folder at the root of the drive SystemDrive names ("C:" -> "C:\name").
std::optional<std::string> system_drive_path(std::string_view name) {
    std::optional<std::string> value = platform::env("SystemDrive");
    if (!value.has_value() || !winpath::drive_letter(trim_unicode(*value)).has_value()) return std::nullopt;
    return join_env_path("SystemDrive", name);
}

void push_browser_caches(std::vector<JunkEntry>& list) {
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
            if (e.name != "Default" && !e.name.starts_with("Profile ")) continue;
            const std::string profile = utf8_lossy(e.name);
            const std::string folder = winpath::join(*data, profile);
            for (std::string_view cache : kCaches) {
                std::string shown;
                for (char c : cache) {
                    if (c == '\\') shown += " / ";
                    else shown += c;
                }
                push_junk_if_exists(list, std::string(b.label) + " - " + shown + " (" + profile + ")",
                                    winpath::join(folder, cache), "browser-cache", true,
                                    "cache só; senhas e histórico não são tocados");
            }
        }
    }
}

}  // namespace

std::optional<std::string> join_env_path(std::string_view var, std::string_view rel) {
    std::optional<std::string> value = platform::env(var);
    if (!value.has_value() || !is_valid_utf8(*value) || is_blank(*value)) return std::nullopt;
    std::string out = std::move(*value);
    if (!out.ends_with('\\')) out += '\\';
    out += rel;
    return out;
}

bool is_root_path(std::string_view path) {
    return winpath::components(winpath::resolve_dots(winpath::strip_verbatim(path))).empty();
}

void push_junk_if_exists(std::vector<JunkEntry>& list, std::string name, std::optional<std::string> path,
                         std::string category, bool enabled, std::optional<std::string> note) {
    if (!path.has_value() || is_root_path(*path) || !fs::is_dir(*path)) return;
    // A place that is a link to a whole drive is a whole drive.
    auto real = fs::canonical(*path);
    if (!real.has_value() || is_root_path(*real)) return;
    list.push_back(JunkEntry{std::move(name), std::move(*path), std::move(category), std::move(note), enabled});
}

std::vector<JunkEntry> junk_catalogue() {
    std::vector<JunkEntry> out;
    auto local = [](std::string_view rel) { return folder_var("LOCALAPPDATA", rel); };
    push_junk_if_exists(out, "Arquivos temporários do Windows", "C:\\Windows\\Temp", "windows-temp", true, kNoNote);
    push_junk_if_exists(out, "Temporários do usuário", folder_var("TEMP", ""), "user-temp", true, kNoNote);
    push_junk_if_exists(out, "Cache de atualização do Windows", "C:\\Windows\\SoftwareDistribution\\Download",
                        "update-cache", true, "o Windows baixa de novo quando precisar");
    push_junk_if_exists(out, "Miniaturas e cache de fontes", local("Microsoft\\Windows\\Explorer"), "thumbnail-cache",
                        false, "pode reduzir o cache de miniaturas; o Windows recria");
    push_junk_if_exists(out, "Relatórios de falha", local("CrashDumps"), "crash-dumps", true, kNoNote);
    push_junk_if_exists(out, "Minidumps do Windows", "C:\\Windows\\Minidump", "crash-dumps", true, kNoNote);
    push_junk_if_exists(out, "Logs de instalação do Windows", "C:\\Windows\\Logs\\CBS", "windows-temp", true, kNoNote);
    push_junk_if_exists(out, "Cache do Docker", local("Docker\\wsl"), "package-cache", false,
                        "só remova com o Docker fechado");
    push_junk_if_exists(out, "Cache npm", local("npm-cache"), "package-cache", true,
                        "o próximo npm install baixa de novo");
    push_junk_if_exists(out, "Cache pnpm", local("pnpm-cache"), "package-cache", true, kNoNote);
    push_junk_if_exists(out, "Cache yarn", local("Yarn"), "package-cache", true, kNoNote);
    push_junk_if_exists(out, "Cache pip", local("pip"), "package-cache", true, kNoNote);
    push_junk_if_exists(out, "Cache de build do cargo", local("cargo\\registry\\cache"), "package-cache", true, kNoNote);
    push_junk_if_exists(out, "Instaladores do WinGet", local("Microsoft\\WinGet\\Packages"), "package-cache", false,
                        "são programas instalados - apagar desinstala");
    push_junk_if_exists(out, "Lixeira (por perfil)", system_drive_path("$Recycle.Bin"), "recycle-bin", false,
                        "é lixo, mas é SEU lixo: confira antes");
    push_browser_caches(out);
    push_junk_if_exists(out, "Instalação anterior do Windows", system_drive_path("Windows.old"), "old-windows", false,
                        "o Windows remove sozinho em 10 dias; apagar agora perde o rollback");
    return out;
}

std::vector<JunkCategory> junk_sizes(const std::vector<JunkEntry>& entries) {
    std::vector<JunkCategory> out;
    out.reserve(entries.size());
    for (const JunkEntry& e : entries) {
        JunkCategory c{e.name, e.path, e.category, 0, 0, e.enabled_by_default, e.note};
        fs::WalkOptions options;
        options.include_root = false;
        options.max_open_dirs = kOpenDirs;
        // A folder that cannot be read only makes the place smaller.
        (void)fs::walk(e.path, options, [&](const fs::WalkEntry& w) {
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
