/*
 * Builds the list of things a user may want to take to a new PC: developer settings, data of
 * creative programs, and games with their saves. pack_catalogue resolves the user's folders once
 * and hands the same UserDirs to three scans, whose items are joined in that order. A source that
 * is missing or unreadable gives an absent item or none, not an error. Folder sizes are measured
 * under a time budget and may be partial, while Steam and Epic totals are sums of the sizes their
 * manifests state. In the scans, probe_editors gates the commands that are run and the registry
 * reads.
 */
#include "packs/catalogue.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "packs/steam_files.h"
#include "platform/env_text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/winpath.h"
#include "registry/key_read.h"
#include "util/format.h"
#include "util/text.h"

namespace kibrax::packs {

namespace {

// Adds without wrapping: sizes read from manifests are not checked, and a wrapped sum would show a
// huge library as a tiny one. The test subtracts so that it cannot overflow itself. In 8 bits, 250
// + 10 would compare 250 with 245 and give 255.
uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string join_all(std::string base, std::initializer_list<std::string_view> parts) {
    for (auto p : parts) base = winpath::join(base, p);
    return base;
}

// At most the first n texts, parted by commas. The callers pass 5 to keep a note short, or the
// full size to name them all.
std::string join_first(const std::vector<std::string>& v, size_t n) {
    std::string out;
    for (size_t i = 0; i < v.size() && i < n; ++i) {
        if (i) out += ", ";
        out += v[i];
    }
    return out;
}

// Measures the path and fills in an item. Whether it exists is the caller's word, not drawn from
// the measure, because the caller knows if a file or a folder is wanted. The item has no place for
// the partial flag, so a caller that wants to mention it passes `out`.
PackItem measured_item(std::string id, PackKind kind, std::string title, std::string path, bool exists,
                       std::string note, std::string detail, PathMeasure* out = nullptr) {
    // Has to come before the return, which moves the path away.
    const PathMeasure m = measure_path(path, kMeasureBudget);
    if (out) *out = m;
    return {std::move(id), kind, std::move(title), std::move(path), exists, m.bytes, m.files, std::move(note),
            std::move(detail)};
}

}  // namespace

// The values fill UserDirs by position, so their order here must follow its declaration.
UserDirs resolve_user_dirs() {
    // A blank variable takes the default too; a set one is used untrimmed.
    const auto dir = [](std::string_view name, const char* fallback) {
        return platform::env_text_not_blank(name).value_or(fallback);
    };
    // The fallbacks are the usual places on drive C, so the scans always have a full path to look
    // at; on a machine set up otherwise the items there just come out as absent.
    return {dir("USERPROFILE", "C:\\Users\\Default"),
            dir("APPDATA", "C:\\Users\\Default\\AppData\\Roaming"),
            dir("LOCALAPPDATA", "C:\\Users\\Default\\AppData\\Local"),
            dir("ProgramData", "C:\\ProgramData"),
            dir("ProgramFiles", "C:\\Program Files"),
            dir("ProgramFiles(x86)", "C:\\Program Files (x86)"),
            true};
}

PathMeasure measure_path(std::string_view path, std::chrono::milliseconds budget) {
    PathMeasure m;
    auto st = fs::stat_follow(path);
    // A path that is missing or cannot be read gives an empty measure, so callers need no check of
    // their own before they measure.
    if (!st.has_value()) return m;
    if (st->kind == fs::Kind::File) {
        // The size comes from this second look. If the file has gone in between, it still counts
        // as one file, with 0 bytes.
        auto again = fs::stat_follow(path);
        m.bytes = again.has_value() ? again->size : 0;
        m.files = 1;
        return m;
    }
    // The budget becomes a fixed end time here, and each call gets a fresh one. A scan of several
    // large folders can therefore take several budgets in all.
    return transfer::measure_folder(path, std::chrono::steady_clock::now() + budget);
}

// Gives the output only when the program started and reported success. What a failed run printed
// is dropped, so an error message is never taken for a list.
std::optional<std::string> run_capture_stdout(const std::string& program, const std::vector<std::string>& args) {
    platform::Command cmd;
    cmd.program = program;
    cmd.args = args;
    cmd.window = platform::Window::Hidden;
    auto out = platform::run(cmd);
    if (!out.has_value() || !out->success()) return std::nullopt;
    return std::move(out->out);
}

// Turns the output of a command into trimmed, non-empty lines, whether it came as UTF-16LE or
// UTF-8; wsl.exe writes the former. Plain Latin text in UTF-16 has a zero in every second byte:
// "Ubuntu" with CR and LF is 16 bytes with 8 zeros, well over the quarter that is asked for.
std::vector<std::string> decode_output_lines(std::string_view bytes) {
    std::vector<std::string> lines;
    if (bytes.empty()) return lines;
    const size_t zeros = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\0'));
    const bool bom16 = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                       static_cast<unsigned char>(bytes[1]) == 0xFE;
    // A short UTF-8 output ("a\n") has no zero byte at all; it must not pass
    // for UTF-16 just because a quarter of its length rounds down to 0.
    const bool utf16 = bytes.size() > 1 && (bom16 || (zeros > 0 && zeros >= bytes.size() / 4));
    std::string text;
    if (utf16) {
        std::vector<uint16_t> units;
        // Low byte first. An odd byte at the end has no partner and is left out.
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            units.push_back(static_cast<uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                                  (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        text = utf16_to_utf8(units);
    } else {
        text = utf8_lossy(bytes);
    }
    // A UTF-16 mark has by now become U+FEFF in the text, which is these same three bytes in
    // UTF-8, so one loop removes the mark of either encoding.
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (text.starts_with(kBom)) text.erase(0, kBom.size());
    size_t start = 0;
    // The bound includes text.size(), so the part after the last newline is looked at too; it is
    // dropped if empty. The loop ends because a line without a newline sets start to size + 1.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view piece(text.data() + start, end - start);
        piece = trim_unicode(piece);
        while (!piece.empty() && piece.front() == '\0') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == '\0') piece.remove_suffix(1);
        // Trimmed again because white space may have been hidden behind the zero bytes just
        // removed.
        piece = trim_unicode(piece);
        if (!piece.empty()) lines.emplace_back(piece);
        start = end + 1;
    }
    return lines;
}

// Commands to try, best first. The full path is offered only if the file is there; the bare names
// are left for the system to find and cover installs in other places.
std::vector<std::string> vscode_cli_candidates(std::string_view lad) {
    std::vector<std::string> out;
    const std::string full = join_all(std::string(lad), {"Programs", "Microsoft VS Code", "bin", "code.cmd"});
    if (fs::is_file(full)) out.push_back(full);
    out.push_back("code.cmd");
    out.push_back("code");
    return out;
}

// Works like vscode_cli_candidates; only the folder inside the install and the command names
// differ.
std::vector<std::string> cursor_cli_candidates(std::string_view lad) {
    std::vector<std::string> out;
    const std::string full =
        join_all(std::string(lad), {"Programs", "cursor", "resources", "app", "bin", "cursor.cmd"});
    if (fs::is_file(full)) out.push_back(full);
    out.push_back("cursor.cmd");
    out.push_back("cursor");
    return out;
}

// The first candidate that yields at least one valid id wins. One that fails to start, or prints
// nothing usable, just passes the turn to the next, so an empty result can mean no extensions or
// no working command.
std::vector<std::string> list_editor_extensions(const std::vector<std::string>& candidates) {
    for (const auto& c : candidates) {
        auto out = run_capture_stdout(c, {"--list-extensions"});
        if (!out) continue;
        std::vector<std::string> ids;
        const std::string text = utf8_lossy(*out);
        for (auto line : split_lines(text)) {
            line = trim_unicode(line);
            // The command may print warnings among the ids; the check keeps such lines out of the
            // count shown to the user.
            if (is_valid_extension_id(line)) ids.emplace_back(line);
        }
        if (!ids.empty()) return ids;
    }
    return {};
}

// Counts only the known settings files and the snippets, not the whole folder, since an editor's
// User folder also holds caches and history that would swell the size. Returns bytes first, then
// files.
std::pair<uint64_t, uint64_t> measure_editor_user_files(std::string_view folder) {
    uint64_t bytes = 0, files = 0;
    if (!fs::is_dir(folder)) return {0, 0};
    for (const char* name : {"settings.json", "keybindings.json", "tasks.json", "mcp.json"}) {
        auto st = fs::stat_follow(winpath::join(folder, name));
        if (st.has_value() && st->kind == fs::Kind::File) {
            bytes = sat_add(bytes, st->size);
            files = sat_add(files, 1);
        }
    }
    const std::string snippets = winpath::join(folder, "snippets");
    if (fs::is_dir(snippets)) {
        // Has a budget of its own, kSnippetsBudget. Whether it ran out is not passed on, so the
        // pair may be a lower bound.
        const PathMeasure m = measure_path(snippets, kSnippetsBudget);
        bytes = sat_add(bytes, m.bytes);
        files = sat_add(files, m.files);
    }
    return {bytes, files};
}

namespace {

// Shared by VS Code and Cursor; `vscode` picks the command candidates and the wording of the note.
// The item exists when its User folder does, whatever the extension count.
PackItem editor_item(const UserDirs& d, std::string id, std::string title, std::string folder, bool vscode) {
    const bool exists = fs::is_dir(folder);
    size_t n = 0;
    // Running the editor's command is slow next to a look at the disk, so it is done only if the
    // folder exists and probing is on. Otherwise n stays 0 and the note falls back to the general
    // text.
    if (exists && d.probe_editors)
        n = list_editor_extensions(vscode ? vscode_cli_candidates(d.local_app_data)
                                          : cursor_cli_candidates(d.local_app_data))
                .size();
    auto [bytes, files] = measure_editor_user_files(folder);
    std::string note;
    if (vscode)
        note = n > 0 ? fmt::format("settings.json, keybindings.json, snippets e {} extensão(ões) detectada(s) via "
                                   "`code --list-extensions`.",
                                   n)
                     : "settings.json, keybindings.json e snippets do VS Code (use `code --list-extensions` para "
                       "listar extensões).";
    else
        note = n > 0 ? fmt::format("settings.json, keybindings.json, snippets e {} extensão(ões) detectada(s).", n)
                     : "settings.json, keybindings.json e snippets do Cursor.";
    // The detail carries the count in its text: 12 extensions give "editor-user:12ext", and none
    // or an unknown number gives "editor-user".
    return {std::move(id), PackKind::Dev, std::move(title), std::move(folder), exists, bytes, files,
            std::move(note), n > 0 ? fmt::format("editor-user:{}ext", n) : "editor-user"};
}

}  // namespace

// Most items here are listed even when absent, with their exists flag false, so the page can show
// what was looked for. The npm and pip part at the end is the exception: its items depend on what
// is found.
std::vector<PackItem> scan_dev_items(const UserDirs& d) {
    std::vector<PackItem> items;
    const std::string& up = d.user_profile;
    const std::string ssh = winpath::join(up, ".ssh");
    items.push_back(measured_item("dev-ssh", PackKind::Dev, "Chaves SSH (.ssh)", ssh, fs::is_dir(ssh),
                                  "Preservar ACLs estritas no destino (somente o usuário atual com acesso às chaves "
                                  "privadas; icacls /inheritance:r).",
                                  "folder"));
    const std::string git = winpath::join(up, ".gitconfig");
    items.push_back(measured_item("dev-gitconfig", PackKind::Dev, "Git (.gitconfig)", git, fs::is_file(git),
                                  "Identidade, aliases e configurações globais do Git.", "file"));
    items.push_back(editor_item(d, "dev-vscode", "VS Code (configurações e snippets)",
                                join_all(d.app_data, {"Code", "User"}), true));
    items.push_back(editor_item(d, "dev-cursor", "Cursor (configurações e snippets)",
                                join_all(d.app_data, {"Cursor", "User"}), false));

    std::vector<std::string> distros;
    // The flag's name speaks of editors, but it gates this command as well. Without it, or if
    // wsl.exe fails, the list stays empty and the item says that no distro was found.
    if (d.probe_editors)
        if (auto out = run_capture_stdout("wsl.exe", {"--list", "--quiet"})) distros = decode_output_lines(*out);
    const size_t n = distros.size();
    // This item has no path and no size. Its file count holds the number of distros, and it exists
    // when there is at least one.
    items.push_back({"dev-wsl", PackKind::Dev, fmt::format("WSL2 ({} distro{})", n, n == 1 ? "" : "s"), "", n > 0, 0,
                     n,
                     n > 0 ? fmt::format("Distros detectadas: {}. Para levar o sistema de arquivos intacto, use `wsl "
                                         "--export <distro> <distro>.tar` e `wsl --import` no PC novo.",
                                         join_first(distros, distros.size()))
                           : "Nenhuma distro WSL2 detectada (ou WSL não instalado).",
                     "wsl-distros"});

    const std::string toml = join_all(up, {".cargo", "config.toml"});
    const std::string plain = join_all(up, {".cargo", "config"});
    // config.toml wins over the older name without an extension. When neither is there, the item
    // still gets the config.toml path, marked as absent.
    const std::string cargo = fs::is_file(toml) ? toml : fs::is_file(plain) ? plain : toml;
    items.push_back(measured_item("dev-cargo", PackKind::Dev, "Rust / Cargo (config.toml)", cargo, fs::is_file(cargo),
                                  "Configuração global do Cargo (mirrors, linkers, targets). Reinstale toolchains "
                                  "com `rustup`.",
                                  "file"));

    // The copy under AppData is looked at first; the one in the profile counts only if that is
    // missing.
    std::optional<std::string> pip;
    for (const auto& p : {join_all(d.app_data, {"pip", "pip.ini"}), join_all(up, {"pip", "pip.ini"})})
        if (!pip && fs::is_file(p)) pip = p;
    const std::string npmrc = winpath::join(up, ".npmrc");
    // With an .npmrc, npm and pip get separate items, and pip has none if its file is missing.
    // Without one, a single hint item stands for both and carries the pip file if there is one.
    // The same pip.ini thus appears under "dev-pip" or "dev-toolchains-hint", depending on the npm
    // file.
    if (fs::is_file(npmrc)) {
        items.push_back(measured_item("dev-npmrc", PackKind::Dev, "npm (.npmrc)", npmrc, true,
                                      "Configuração do npm (registre pacotes globais com `npm list -g --depth=0`). "
                                      "Atenção: pode conter tokens de registry.",
                                      "file"));
        if (pip)
            items.push_back(measured_item("dev-pip", PackKind::Dev, "Python / pip (pip.ini)", *pip, true,
                                          "Configuração do pip (liste pacotes instalados com `pip freeze > "
                                          "requirements.txt`).",
                                          "file"));
    } else {
        uint64_t size = 0;
        if (pip)
            if (auto st = fs::stat_follow(*pip); st.has_value()) size = st->size;
        // Without a pip file this is advice only: empty path, absent, no size, and the detail
        // "virtual" instead of "file".
        items.push_back({"dev-toolchains-hint", PackKind::Dev, "Toolchains globais (npm / pip)", pip.value_or(""),
                         pip.has_value(), size, pip ? 1u : 0u,
                         "Dica: salve pacotes globais com `npm list -g --depth=0` e `pip freeze > "
                         "requirements.txt`.",
                         pip ? "file" : "virtual"});
    }
    return items;
}

// Goes through a table of known folders, so a new program needs just a new row. A row marked
// `always` is listed even when its folder is missing; the others appear only when it is there.
std::vector<PackItem> scan_creator_items(const UserDirs& d) {
    // One line of the table. The path is a string of its own because it is put together from the
    // user's folders at run time; the texts are literals.
    struct Row {
        const char* id;
        const char* title;
        std::string path;
        bool always;
        const char* note;
        const char* partial_note;  // nullptr: "{} (tamanho parcial)"
    };
    const std::string docs = winpath::join(d.user_profile, "Documents");
    const std::string pics = winpath::join(d.user_profile, "Pictures");
    const std::vector<Row> rows = {
        {"creator-obs", "OBS Studio (cenas e perfis)", winpath::join(d.app_data, "obs-studio"), true,
         "Perfis, coleções de cenas e configurações do OBS Studio.",
         "Perfis, coleções de cenas e configs do OBS (tamanho parcial: pasta grande)."},
        {"creator-adobe-presets", "Adobe (presets e perfis em AppData)", winpath::join(d.app_data, "Adobe"), false,
         "Presets do Premiere, Photoshop, After Effects e CameraRaw em %APPDATA%\\Adobe.", nullptr},
        {"creator-adobe-docs", "Adobe (Documentos / projetos e presets)", winpath::join(docs, "Adobe"), false,
         "Presets de usuário, workspaces e templates em Documentos\\Adobe.", nullptr},
        {"creator-lightroom-presets", "Lightroom (presets em AppData)", join_all(d.app_data, {"Adobe", "Lightroom"}),
         false, "Develop presets, perfis de câmera e templates do Adobe Lightroom.", nullptr},
        {"creator-lightroom-catalog", "Lightroom (catálogos em Imagens)", winpath::join(pics, "Lightroom"), false,
         "Catálogos (.lrcat) e previews do Lightroom em Imagens\\Lightroom.", nullptr},
        {"creator-davinci", "DaVinci Resolve (Support / presets e LUTs)",
         join_all(d.app_data, {"Blackmagic Design", "DaVinci Resolve", "Support"}), false,
         "Presets, LUTs, templates Fusion e configs do DaVinci Resolve.",
         "Presets, LUTs, templates Fusion e configs do DaVinci Resolve (tamanho parcial)."},
        {"creator-vst3", "Plugins de áudio VST3", join_all(d.program_files, {"Common Files", "VST3"}), true,
         "Plugins em Common Files\\VST3 (plugins com DRM/iLok podem pedir reativação no PC novo).",
         "Plugins em Common Files\\VST3 (tamanho parcial; plugins com DRM/iLok podem pedir reativação)."},
    };
    std::vector<PackItem> items;
    for (const auto& r : rows) {
        const bool is_dir = fs::is_dir(r.path);
        // Tested before measuring, so a folder that will not be listed costs no part of the time
        // budget.
        if (!r.always && !is_dir) continue;
        PathMeasure m;
        PackItem it = measured_item(r.id, PackKind::Creator, r.title, r.path, is_dir, r.note, "folder", &m);
        // The size shown is then only what was counted before the time ran out, and the note has
        // to say so. A row without its own wording gets the suffix on its normal note.
        if (m.partial) it.note = r.partial_note ? r.partial_note : fmt::format("{} (tamanho parcial)", r.note);
        items.push_back(std::move(it));
    }
    return items;
}

// Adds an existing folder once. `seen` and `dirs` belong together and must be passed as the same
// pair on each call: the set holds lower-case keys, as Windows paths ignore case, while the list
// keeps the first spelling and the order of finding.
void push_unique_dir(std::set<std::string>& seen, std::vector<std::string>& dirs, const std::string& candidate) {
    if (!fs::is_dir(candidate)) return;
    std::string key = winpath::ascii_lower(candidate);
    if (seen.contains(key)) return;
    seen.insert(std::move(key));
    dirs.push_back(candidate);
}

// The folder Steam itself has recorded comes first, then the two usual places. Because of this
// order, a path found twice keeps the registry's spelling.
std::vector<std::string> find_steam_roots(const UserDirs& d) {
    std::set<std::string> seen;
    std::vector<std::string> roots;
    if (d.probe_editors)
        if (auto sp = read_reg_string("HKCU", "Software\\Valve\\Steam", "SteamPath", registry::kView64)) {
            std::string p = *sp;
            // Steam writes this value with forward slashes. Without the change, "c:/program files
            // (x86)/steam" would not match the default path built below, and the same folder would
            // be listed twice.
            std::replace(p.begin(), p.end(), '/', '\\');
            push_unique_dir(seen, roots, p);
        }
    push_unique_dir(seen, roots, winpath::join(d.program_files_x86, "Steam"));
    push_unique_dir(seen, roots, winpath::join(d.program_files, "Steam"));
    return roots;
}

namespace {

// A string value's text, trimmed; absent when missing, of another type or blank.
std::optional<std::string> trimmed_text(const registry::Key& key, std::string_view name) {
    auto text = registry::read_text(key, name);
    if (!text.has_value()) return std::nullopt;
    std::string trimmed(trim_unicode(*text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

// The text of one value, read without descending into subkeys. A missing key, a missing value and
// a blank one all come back as nothing, so the caller cannot tell them apart.
std::optional<std::string> read_reg_string(std::string_view hive, std::string_view path, std::string_view name,
                                           std::string_view view) {
    auto key = registry::read_present_key(hive, path, view, 0);
    if (!key.has_value()) return std::nullopt;
    return trimmed_text(*key, name);
}

namespace {

// Makes one item for each library folder. The libraries come from the list file in each Steam root
// plus the root itself, and the games from the manifests inside each library.
void steam_items(const UserDirs& d, std::vector<PackItem>& items) {
    std::set<std::string> seen;
    std::vector<std::string> libs;
    // The list file often names the root as well, and two roots may name the same library; the
    // lower-case key lets each path through once, in the order found.
    auto add = [&](const std::string& p) {
        if (seen.insert(winpath::ascii_lower(p)).second) libs.push_back(p);
    };
    for (const auto& root : find_steam_roots(d)) {
        if (auto text = fs::read_file(steam_vdf_path(root)); text.has_value() && is_valid_utf8(*text))
            for (const auto& p : steam_library_paths(*text)) add(p);
        // Added after the listed libraries, and also when the list file cannot be read, so a found
        // root always has an item.
        add(root);
    }
    // One absent item stands in, so the page can say that Steam was looked for. It takes the id
    // that the first library would otherwise have.
    if (libs.empty()) {
        items.push_back({"gamer-steam-0", PackKind::Gamer, "Biblioteca Steam",
                         winpath::join(d.program_files_x86, "Steam"), false, 0, 0,
                         "Steam não detectada nesta máquina.", "steam-library"});
        return;
    }
    for (size_t i = 0; i < libs.size(); ++i) {
        const std::string& lib = libs[i];
        // Accepts a library path that already ends in steamapps, so that the folder name is not
        // added twice.
        const std::string apps =
            winpath::iequals_ascii(winpath::file_name(lib), "steamapps") ? lib : winpath::join(lib, "steamapps");
        std::vector<std::string> labels;
        uint64_t total = 0;
        if (auto entries = fs::list(apps); entries.has_value()) {
            for (const auto& e : *entries) {
                if (!e.name.starts_with("appmanifest_") || !e.name.ends_with(".acf")) continue;
                auto text = fs::read_file(winpath::join(apps, e.name));
                // A manifest that cannot be read or is not UTF-8 is left out of both the game
                // count and the total; the others still count.
                if (!text.has_value() || !is_valid_utf8(*text)) continue;
                auto [name, size] = read_acf_game_name(*text);
                // A manifest without a name still stands for a game, so its file name serves as
                // the label and keeps the count right.
                labels.push_back(name.value_or(e.name));
                total = sat_add(total, size);
            }
        }
        // Sorted so that the names in the note don't depend on the order in which the folder is
        // listed.
        std::sort(labels.begin(), labels.end());
        const size_t n = labels.size();
        // The count and total cover all games, but only five are named: for 7 games the note lists
        // five and adds " (+2 mais)".
        std::string note =
            n > 0 ? fmt::format("{} jogo(s) ({}): {}{}. No PC novo, aponte esta pasta em Steam > Armazenamento.", n,
                                format_bytes(total), join_first(labels, 5),
                                n > 5 ? fmt::format(" (+{} mais)", n - 5) : std::string())
                  : "Nenhum appmanifest_*.acf encontrado nesta biblioteca.";
        // The id counts from 0 and the title from 1. The id follows the order of finding, so it
        // can move to another library when one is added or removed. A listed library on a drive
        // that is not connected stays in the list, marked as absent.
        items.push_back({fmt::format("gamer-steam-{}", i), PackKind::Gamer,
                         fmt::format("Biblioteca Steam #{} ({} jogos)", i + 1, n), lib, fs::is_dir(lib), total, n,
                         std::move(note), "steam-library"});
    }
}

// Reads the launcher's manifests, one JSON file for each game. The item points at the manifest
// folder, but its size is the sum of the install sizes stated there and its file count is the
// number of games.
PackItem epic_item(const UserDirs& d) {
    const std::string m = join_all(d.program_data, {"Epic", "EpicGamesLauncher", "Data", "Manifests"});
    const bool exists = fs::is_dir(m);
    std::vector<std::string> labels;
    uint64_t total = 0;
    if (exists)
        if (auto entries = fs::list(m); entries.has_value()) {
            for (const auto& e : *entries) {
                const auto dot = e.name.rfind('.');
                // Takes only what follows the last dot and ignores case, so "A.ITEM" counts and a
                // file without a dot does not.
                if (dot == std::string::npos || !winpath::iequals_ascii(e.name.substr(dot + 1), "item")) continue;
                auto text = fs::read_file(winpath::join(m, e.name));
                if (!text.has_value() || !is_valid_utf8(*text)) continue;
                // The last argument turns exceptions off: broken JSON gives a discarded value,
                // which the next line skips, and one bad manifest cannot end the scan.
                nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
                if (j.is_discarded()) continue;
                // Stays in use when the manifest has no DisplayName text, so the game is still
                // counted.
                std::string label = "Jogo Epic";
                if (j.is_object()) {
                    if (auto it = j.find("DisplayName"); it != j.end() && it->is_string()) label = it->get<std::string>();
                    // The parser stores whole numbers from 0 up as unsigned, so a negative,
                    // fractional or quoted size adds nothing.
                    if (auto it = j.find("InstallSize"); it != j.end() && it->is_number_unsigned())
                        total = sat_add(total, it->get<uint64_t>());
                }
                labels.push_back(std::move(label));
            }
        }
    std::sort(labels.begin(), labels.end());
    const size_t n = labels.size();
    // Tells three cases apart: no manifest folder, a folder without usable manifests, and games
    // found.
    std::string note = !exists  ? "Manifests da Epic Games não encontrados."
                       : n == 0 ? "Pasta de manifests da Epic encontrada, sem jogos instalados."
                                : fmt::format("{} jogo(s) detectado(s) ({}): {}. Exporta os manifests .item.", n,
                                              format_bytes(total), join_first(labels, 5));
    return {"gamer-epic", PackKind::Gamer, fmt::format("Epic Games ({} jogos)", n), m, exists, total, n,
            std::move(note), "epic-manifests"};
}

// Joins two signs of GOG: game names from the registry and the Galaxy folder in ProgramData.
// Either one is enough for the item to exist.
PackItem gog_item(const UserDirs& d) {
    // A set, because the same game can turn up under more than one of the keys below; it counts
    // once by name, and the names come out sorted.
    std::set<std::string> names;
    if (d.probe_editors) {
        const std::pair<std::string_view, std::string_view> keys[] = {
            {"SOFTWARE\\WOW6432Node\\GOG.com\\Games", registry::kView64},
            {"SOFTWARE\\GOG.com\\Games", registry::kView64},
            {"SOFTWARE\\GOG.com\\Games", "x86"}};
        for (const auto& [key, view] : keys) {
            // Each game's key with its values in one read; value names are
            // found without case, so "GAMENAME" is "gameName" too.
            auto games = registry::read_key(*registry::Place::parse("HKLM", key, view), 1);
            // A key that is missing or cannot be read is normal where GOG is not installed; the
            // next one is tried.
            if (!games.has_value()) continue;
            for (const registry::Key& game : games->keys()) {
                auto name = trimmed_text(game, "gameName");
                if (name && !is_blank(*name)) names.insert(*name);
            }
        }
    }
    const std::string g = join_all(d.program_data, {"GOG.com", "Galaxy"});
    const bool is_dir = fs::is_dir(g);
    const uint64_t n = names.size();
    PathMeasure m;
    if (is_dir) m = measure_path(g, kMeasureBudget);
    const std::vector<std::string> list(names.begin(), names.end());
    std::string note = n > 0    ? fmt::format("{} jogo(s) GOG detectado(s): {}.", n, join_first(list, 5))
                       : is_dir ? "Dados do GOG Galaxy encontrados em ProgramData."
                                : "GOG Galaxy não detectado.";
    // Without the folder the path is empty, the size is 0 and the file count is the number of
    // games. With it, the larger of the two counts is taken: 3 files and 5 games give 5.
    return {"gamer-gog", PackKind::Gamer, fmt::format("GOG Galaxy ({} jogos)", n), is_dir ? g : "", is_dir || n > 0,
            is_dir ? m.bytes : 0, is_dir ? std::max(m.files, n) : n, std::move(note), "gog-games"};
}

}  // namespace

// The two save folders, Epic and GOG have one item each, present or not; Steam has one for each
// library, or a single absent one.
std::vector<PackItem> scan_gamer_items(const UserDirs& d) {
    std::vector<PackItem> items;
    const std::string mygames = join_all(d.user_profile, {"Documents", "My Games"});
    // Used for both folders below. measured_item overwrites it on each call, so the second check
    // sees only the second folder's partial flag, as long as each check comes right after its own
    // measure.
    PathMeasure m;
    PackItem a = measured_item("gamer-my-games", PackKind::Gamer, "Saves em Documentos\\My Games", mygames,
                               fs::is_dir(mygames), "Saves e configurações locais de jogos em Documentos\\My Games.",
                               "folder", &m);
    if (m.partial) a.note = "Saves e configs de jogos em My Games (tamanho parcial).";
    items.push_back(std::move(a));
    const std::string saved = winpath::join(d.user_profile, "Saved Games");
    PackItem b = measured_item("gamer-saved-games", PackKind::Gamer, "Saves em Jogos Salvos (Saved Games)", saved,
                               fs::is_dir(saved), "Saves em %USERPROFILE%\\Saved Games.", "folder", &m);
    if (m.partial) b.note = "Saves em %USERPROFILE%\\Saved Games (tamanho parcial).";
    items.push_back(std::move(b));
    steam_items(d, items);
    items.push_back(epic_item(d));
    items.push_back(gog_item(d));
    return items;
}

// The entry point for this machine. The folders are resolved once, so all three scans look at the
// same user's places, and the items keep the order developer, creator, gamer.
std::vector<PackItem> pack_catalogue() {
    const UserDirs d = resolve_user_dirs();
    std::vector<PackItem> items = scan_dev_items(d);
    for (auto& it : scan_creator_items(d)) items.push_back(std::move(it));
    for (auto& it : scan_gamer_items(d)) items.push_back(std::move(it));
    return items;
}

}  // namespace kibrax::packs
