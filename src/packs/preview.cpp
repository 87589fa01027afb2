#include "packs/preview.h"

#include <set>

#include <fmt/format.h>

#include "packs/export.h"
#include "platform/fs.h"
#include "platform/machine_queries.h"
#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax::packs {

std::vector<std::string> read_extension_list(std::string_view file, std::vector<std::string>& warnings) {
    std::vector<std::string> ids;
    auto text = fs::read_document(file, fs::kExtensionListLimit);
    if (!text.has_value() || !is_valid_utf8(*text)) return ids;
    std::set<std::string> seen;
    const std::string name = winpath::file_name(file);
    for (auto line : split_lines(*text)) {
        line = trim_unicode(line);
        if (line.empty() || line.starts_with('#')) continue;
        if (!is_valid_extension_id(line)) {
            warnings.push_back(fmt::format("Extensão ignorada por formato inválido em {}: '{}'", name, line));
            continue;
        }
        if (seen.insert(winpath::ascii_lower(line)).second) ids.emplace_back(line);
    }
    return ids;
}

std::vector<std::string> list_files_in(std::string_view folder) {
    std::vector<std::string> out;
    auto entries = fs::list(folder);
    if (!entries.has_value()) return out;
    for (const auto& e : *entries) {
        const std::string p = winpath::join(folder, e.name);
        if (e.kind == fs::Kind::File) out.push_back(p);
    }
    return out;
}

namespace {

struct Target {
    std::string base;
    std::vector<std::string> parts;
    std::string summary;
};

std::string join_parts(const Target& t) {
    std::string p = t.base;
    for (const auto& c : t.parts) p = winpath::join(p, c);
    return p;
}

}  // namespace

std::string pack_digest_key(std::string_view rel) { return winpath::ascii_lower(rel); }

Result<PackInspectReport> pack_inspect(std::string_view path, const UserDirs& dirs) {
    InspectedPack pack = KX_TRY(inspect_pack(path, dirs));
    return std::move(pack.report);
}

Result<InspectedPack> inspect_pack(std::string_view path_in, const UserDirs& d) {
    const std::string input(trim_unicode(path_in));
    if (input.empty()) return fail("informe a pasta do pack ou o arquivo pack-manifest.json");
    std::string manifest_path, pack_dir;
    if (fs::is_file(input)) {
        manifest_path = input;
        pack_dir = winpath::parent(input);
        if (pack_dir.empty()) pack_dir.push_back('.');
    } else if (fs::is_dir(input)) {
        manifest_path = winpath::join(input, kManifestName);
        pack_dir = input;
        if (!fs::is_file(manifest_path)) return fail("pack-manifest.json não encontrado em {}", input);
    } else {
        return fail("pack não encontrado: {}", input);
    }
    auto text = fs::read_document(manifest_path, fs::kPackManifestLimit);
    // A refusal of the file's kind or size says so itself; only what the
    // system answered goes beneath "ler".
    if (!text.has_value() && text.error().os_code() == 0) return fail(std::move(text.error()));
    if (!text.has_value()) return fail(std::move(text.error()).context(fmt::format("ler {}", manifest_path)));
    if (!is_valid_utf8(*text)) return fail("ler {}", manifest_path);
    auto m = read_manifest(*text);
    if (!m.has_value()) return fail(std::move(m.error()).context(fmt::format("interpretar JSON de {}", manifest_path)));

    InspectedPack pack;
    for (const auto& dg : m->digests) pack.digests.emplace(pack_digest_key(dg.path), dg.sha256);
    PackInspectReport& rep = pack.report;
    rep.pack_dir = pack_dir;
    rep.created = m->created;
    rep.host = m->host;
    rep.vscode_extensions = read_extension_list(winpath::join(pack_dir, kVscodeListName), rep.warnings);
    rep.cursor_extensions = read_extension_list(winpath::join(pack_dir, kCursorListName), rep.warnings);

    for (const PackItem& it : m->items) {
        bool skipped = !it.exists;
        for (const auto& r : m->results)
            if (r.id == it.id) {
                skipped = r.skipped;
                break;
            }
        if (it.id == "dev-wsl" && it.exists) {
            rep.warnings.push_back(fmt::format("WSL2: {}", it.note));
            continue;
        }
        const std::string folder_name = sanitize_pack_id(it.id);
        const std::string folder = winpath::join(pack_dir, folder_name);
        if (!fs::exists(folder)) {
            if (!skipped)
                rep.warnings.push_back(fmt::format("Item '{}' consta no manifesto mas a pasta '{}' não existe no pack.",
                                                   it.title, folder_name));
            continue;
        }
        std::string source = folder;
        bool is_file = false;
        if (fs::is_file(folder)) {
            is_file = true;
        } else if (it.kind_detail == "file") {
            const std::string recorded = winpath::file_name(it.path);
            const std::string candidate = recorded.empty() ? "" : winpath::join(folder, recorded);
            if (!candidate.empty() && winpath::parent(candidate) == folder && fs::is_file(candidate)) {
                source = candidate;
                is_file = true;
            } else if (auto files = list_files_in(folder); files.size() == 1) {
                source = files.front();
                is_file = true;
            }
        }
        const PathMeasure size = measure_path(source, kMeasureBudget);
        const std::string source_name = winpath::file_name(source);

        Target t;
        std::optional<std::string> extra_warning;
        const auto& id = it.id;
        const size_t nv = rep.vscode_extensions.size(), nc = rep.cursor_extensions.size();
        if (id == "dev-ssh") t = {d.user_profile, {".ssh"}, "Restaurar chaves SSH com SHA-256 e aplicar ACL estrita (icacls /inheritance:r)"};
        else if (id == "dev-gitconfig") t = {d.user_profile, {".gitconfig"}, "Restaurar .gitconfig no perfil do usuário atual com verificação SHA-256"};
        else if (id == "dev-vscode")
            t = {d.app_data, {"Code", "User"},
                 nv > 0 ? fmt::format("Restaurar configurações/snippets do VS Code e instalar {} extensão(ões)", nv)
                        : "Restaurar configurações e snippets do VS Code"};
        else if (id == "dev-cursor")
            t = {d.app_data, {"Cursor", "User"},
                 nc > 0 ? fmt::format("Restaurar configurações/snippets do Cursor e instalar {} extensão(ões)", nc)
                        : "Restaurar configurações e snippets do Cursor"};
        else if (id == "dev-cargo")
            t = {d.user_profile, {".cargo", source_name.empty() ? "config.toml" : source_name},
                 "Restaurar configuração global do Cargo no usuário atual"};
        else if (id == "dev-npmrc") t = {d.user_profile, {".npmrc"}, "Restaurar .npmrc no perfil do usuário atual"};
        else if (id == "dev-pip" || id == "dev-toolchains-hint") t = {d.app_data, {"pip", "pip.ini"}, "Restaurar pip.ini em %APPDATA%\\pip"};
        else if (id == "creator-obs") t = {d.app_data, {"obs-studio"}, "Restaurar cenas, perfis e configurações do OBS Studio"};
        else if (id == "creator-adobe-presets") t = {d.app_data, {"Adobe"}, "Restaurar presets e perfis Adobe em %APPDATA%\\Adobe"};
        else if (id == "creator-adobe-docs") t = {d.user_profile, {"Documents", "Adobe"}, "Restaurar templates e presets em Documentos\\Adobe"};
        else if (id == "creator-lightroom-presets") t = {d.app_data, {"Adobe", "Lightroom"}, "Restaurar presets do Adobe Lightroom em %APPDATA%\\Adobe\\Lightroom"};
        else if (id == "creator-lightroom-catalog") t = {d.user_profile, {"Pictures", "Lightroom"}, "Restaurar catálogos do Lightroom em Imagens\\Lightroom"};
        else if (id == "creator-davinci") t = {d.app_data, {"Blackmagic Design", "DaVinci Resolve", "Support"}, "Restaurar presets, LUTs e suporte do DaVinci Resolve"};
        else if (id == "creator-vst3") {
            t = {d.program_files, {"Common Files", "VST3"}, "Restaurar plugins de áudio VST3 em Common Files\\VST3"};
            if (!platform::is_admin())
                extra_warning = "Plugins VST3 em Program Files\\Common Files\\VST3 podem exigir Administrador para gravar.";
        } else if (id == "gamer-my-games") t = {d.user_profile, {"Documents", "My Games"}, "Restaurar saves e configs de jogos em Documentos\\My Games"};
        else if (id == "gamer-saved-games") t = {d.user_profile, {"Saved Games"}, "Restaurar saves em %USERPROFILE%\\Saved Games"};
        else if (id == "gamer-epic") t = {d.program_data, {"Epic", "EpicGamesLauncher", "Data", "Manifests"}, "Restaurar manifests .item da Epic Games em %ProgramData%"};
        else if (id == "gamer-gog") t = {d.program_data, {"GOG.com", "Galaxy"}, "Restaurar dados do GOG Galaxy em %ProgramData%"};
        else if (id == "gamer-steam-0") {
            const auto roots = find_steam_roots(d);
            t = {roots.empty() ? winpath::join(d.program_files_x86, "Steam") : roots.front(), {},
                 "Restaurar biblioteca Steam e verificar registro no libraryfolders.vdf"};
        } else if (id.starts_with("gamer-steam-") || it.kind_detail == "steam-library") {
            const std::string suffix = id.starts_with("gamer-steam-") ? id.substr(12) : "extra";
            // The suffix comes from the pack: only a plain folder name may
            // come of it, never a path step.
            t = {d.user_profile, {fmt::format("SteamLibrary-{}", suffix.empty() ? std::string() : sanitize_pack_id(suffix))},
                 "Restaurar biblioteca Steam e verificar registro no libraryfolders.vdf"};
        } else {
            t = {d.user_profile, {"Documents", "Kibrax Packs Restored", folder_name},
                 "Restaurar em pasta segura do usuário atual (sem sobrescrever caminhos do PC antigo)"};
            if (is_file && !source_name.empty()) t.parts.push_back(source_name);
        }
        const std::string target = join_parts(t);
        // Every target stays below its base folder, whatever the pack says.
        const std::string resolved = winpath::resolve_dots(target);
        const std::string base = winpath::resolve_dots(t.base);
        const bool is_base = winpath::iequals_ascii(winpath::trim_trailing_separators(resolved),
                                                    winpath::trim_trailing_separators(base));
        if (!winpath::is_within(resolved, base) || (is_base && !t.parts.empty())) {
            rep.warnings.push_back(fmt::format("Item '{}' recusado: o destino {} sai da pasta {}.", id, target, t.base));
            continue;
        }
        if (extra_warning) rep.warnings.push_back(*extra_warning);
        if (t.summary.starts_with("Restaurar em pasta segura"))
            rep.warnings.push_back(fmt::format("Item '{}' não tem destino padrão conhecido; será restaurado com segurança em {}.", id, target));
        rep.items.push_back({it.id, it.kind, it.title, source, target, t.summary, size.files, size.bytes});
    }
    return pack;
}

Result<PackInspectReport> run_pack_inspect(std::string_view path) { return pack_inspect(path, resolve_user_dirs()); }

}  // namespace kibrax::packs
