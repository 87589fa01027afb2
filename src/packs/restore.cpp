#include "packs/restore.h"

#include <chrono>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "packs/export.h"
#include "packs/preview.h"
#include "packs/steam_files.h"
#include "platform/env_text.h"
#include "platform/fs.h"
#include "platform/link_finder.h"
#include "platform/process.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "transfer/copy_tree.h"
#include "transfer/file_digest.h"
#include "util/text.h"

namespace kibrax::packs {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string exit_text(const std::optional<int>& code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

constexpr std::string_view kSteamSummary = "Restaurar biblioteca Steam e verificar registro no libraryfolders.vdf";

constexpr std::string_view kLinkRefused = "a link stands at the destination, not written through";
constexpr std::string_view kDigestMismatch = "SHA-256 diferente do manifesto";

// path relative to the pack folder, as the manifest names its files.
std::string pack_relative(std::string_view pack_dir, std::string_view path) {
    const std::string base = winpath::trim_trailing_separators(pack_dir);
    if (path.size() > base.size() && winpath::istarts_with_ascii(path, base) && winpath::is_separator(path[base.size()]))
        return std::string(path.substr(base.size() + 1));
    return std::string(path);
}

// Where the former content of replaced files goes: one new folder per run,
// made only once a file is about to be replaced. A kept secret is readable
// by its owner only, as in the pack.
class Keeper {
public:
    explicit Keeper(const UserDirs& d) : base_(winpath::join(winpath::join(d.user_profile, "Documents"), "Kibrax Packs Backup")) {}
    const std::string& folder() const { return folder_; }

    // Keeps target (a file about to be replaced by source) under item\rel.
    Status keep(std::string_view item, std::string_view rel, std::string_view source, std::string_view target) {
        if (transfer::same_content(source, target)) return {};  // the copy will leave it as it is
        KX_TRY(make_folder());
        const std::string item_folder = winpath::join(folder_, sanitize_pack_id(item));
        const bool secret = pack_item_holds_secrets(item);
        if (secret && !fs::is_dir(item_folder)) {
            // Made closed before the first secret lands in it.
            KX_TRY_CTX(fs::create_dirs(item_folder), "criar {}", item_folder);
            KX_TRY_CTX(fs::set_readers(item_folder, fs::Readers::OwnerOnly), "restringir {}", item_folder);
        }
        const std::string kept = winpath::join(item_folder, rel);
        KX_TRY(copy_file_sha256(target, kept));
        if (secret) KX_TRY_CTX(fs::set_readers(kept, fs::Readers::OwnerOnly), "restringir {}", kept);
        return {};
    }

private:
    Status make_folder() {
        if (!folder_.empty()) return {};
        if (auto link = fs::LinkFinder().first_link(base_)) return fail("{}: {}", *link, kLinkRefused);
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        std::string f = winpath::join(base_, stamp);
        for (int n = 2; fs::exists(f); ++n) f = winpath::join(base_, fmt::format("{}-{}", stamp, n));
        KX_TRY_CTX(fs::create_dirs(f), "criar {}", f);
        folder_ = f;
        return {};
    }
    std::string base_;
    std::string folder_;
};

// Keeps every file of target that the copy from source would replace (skip:
// a relative file the copy leaves out).
Status keep_replaced(Keeper& keeper, const PackInspectItem& it, bool source_is_file, std::string_view skip) {
    const auto is_replaced = [](const std::string& target) {
        auto st = fs::stat(target);
        return st.has_value() && st->kind == fs::Kind::File;
    };
    if (source_is_file) {
        if (!is_replaced(it.target_path)) return {};
        return with_context(keeper.keep(it.id, winpath::file_name(it.target_path), it.source_in_pack, it.target_path),
                            fmt::format("guardar {}", it.target_path));
    }
    Status result;
    auto walked = fs::walk(it.source_in_pack, {}, [&](const fs::WalkEntry& e) {
        if (e.kind != fs::Kind::File || winpath::iequals_ascii(e.rel, skip)) return true;
        const std::string target = winpath::join(it.target_path, e.rel);
        if (!is_replaced(target)) return true;
        if (auto ok = keeper.keep(it.id, e.rel, e.path, target); !ok.has_value()) {
            result = std::unexpected(std::move(ok.error()).context(fmt::format("guardar {}", target)));
            return false;
        }
        return true;
    });
    if (!walked.has_value()) return walked;
    return result;
}

// The files of an item's source with their path in the pack.
struct SourceFile {
    std::string path;
    std::string in_pack;
};

std::vector<SourceFile> source_files(std::string_view pack_dir, const PackInspectItem& it, bool source_is_file) {
    const std::string base = pack_relative(pack_dir, it.source_in_pack);
    if (source_is_file) return {{it.source_in_pack, base}};
    std::vector<SourceFile> out;
    (void)fs::walk(it.source_in_pack, {}, [&](const fs::WalkEntry& e) {
        if (e.kind == fs::Kind::File) out.push_back({e.path, winpath::join(base, e.rel)});
        return true;
    });
    return out;
}

// Reads every file of the item in the pack and sets its digest against the
// manifest's, before anything is replaced: one error each for a file that
// differs or cannot be read. Files the manifest does not name are not judged.
bool matches_manifest(const InspectedPack& pack, const PackInspectItem& it, bool source_is_file,
                      std::vector<std::string>& errors) {
    bool all = true;
    for (const auto& f : source_files(pack.report.pack_dir, it, source_is_file)) {
        const auto want = pack.digests.find(pack_digest_key(f.in_pack));
        if (want == pack.digests.end()) continue;
        auto got = transfer::file_sha256(f.path);
        if (!got.has_value()) errors.push_back(fmt::format("{}: {}: {}", it.id, f.in_pack, got.error().message()));
        else if (*got != want->second) errors.push_back(fmt::format("{}: {}: {}", it.id, f.in_pack, kDigestMismatch));
        else continue;
        all = false;
    }
    return all;
}

// Of the files a copy confirmed, those whose bytes are the ones the manifest
// records; one error for each that differs.
uint64_t confirmed_by_manifest(const InspectedPack& pack, const PackInspectItem& it, std::string_view base,
                               const std::vector<transfer::CopiedDigest>& copied, std::vector<std::string>& errors) {
    uint64_t n = 0;
    for (const auto& c : copied) {
        const std::string in_pack = c.rel.empty() ? std::string(base) : winpath::join(base, c.rel);
        const auto want = pack.digests.find(pack_digest_key(in_pack));
        if (want == pack.digests.end()) continue;
        if (want->second == c.sha256) ++n;
        else errors.push_back(fmt::format("{}: {}: {}", it.id, in_pack, kDigestMismatch));
    }
    return n;
}

void add_stats(transfer::TransferStats& into, const transfer::TransferStats& s, std::string_view prefix) {
    into.files = sat_add(into.files, s.files);
    into.bytes = sat_add(into.bytes, s.bytes);
    into.verified = sat_add(into.verified, s.verified);
    into.cancelled = into.cancelled || s.cancelled;
    for (const auto& e : s.errors) into.errors.push_back(fmt::format("{}: {}", prefix, e));
    for (const auto& d : s.digests) into.digests.push_back({winpath::join(prefix, d.rel), d.sha256});
}

// The tree copy with one relative file left out (and the folders on its way
// copied entry by entry, never through a link standing at the destination).
Result<transfer::TransferStats> copy_tree_except(std::string_view src, std::string_view dst, std::string_view skip,
                                                 StopToken stop, bool& skipped) {
    const transfer::TransferOptions opts{.verify = true, .overwrite = true, .delete_source = false, .resume = true};
    const auto none = [](const transfer::CopyProgress&) {};
    const auto cut = skip.find('\\');
    if (skip.empty() || (cut == std::string_view::npos && !fs::exists(winpath::join(src, skip))))
        return transfer::copy_tree_verified(src, dst, opts, stop, none);
    const std::string head(skip.substr(0, cut));
    auto entries = fs::list(src);
    if (!entries.has_value()) return transfer::copy_tree_verified(src, dst, opts, stop, none);
    KX_TRY_CTX(fs::create_dirs(dst), "creating {}", dst);
    fs::remove_leftover_temps(dst);
    transfer::TransferStats total;
    for (const auto& e : *entries) {
        if (stop.stopped()) {
            total.cancelled = true;
            break;
        }
        const std::string s = winpath::join(src, e.name), d = winpath::join(dst, e.name);
        const bool on_way = winpath::iequals_ascii(e.name, head);
        if (on_way && cut == std::string_view::npos) {
            skipped = true;
            continue;
        }
        if (e.kind != fs::Kind::Dir && e.kind != fs::Kind::File) continue;
        if (auto st = fs::stat(d); st.has_value() && st->kind == fs::Kind::Link) {
            total.errors.push_back(fmt::format("{}: {}", e.name, kLinkRefused));
            continue;
        }
        if (e.kind == fs::Kind::Dir) {
            auto st = on_way ? copy_tree_except(s, d, skip.substr(cut + 1), stop, skipped)
                             : transfer::copy_tree_verified(s, d, opts, stop, none);
            if (!st.has_value()) total.errors.push_back(fmt::format("{}: {}", e.name, st.error().message()));
            else add_stats(total, *st, e.name);
        } else if (auto link = fs::LinkFinder().first_link(d)) {
            // Looked at again as the file is written: the folder may have become a link since.
            total.errors.push_back(fmt::format("{}: {}: {}", e.name, *link, kLinkRefused));
        } else {
            auto c = copy_file_sha256(s, d);
            if (!c.has_value()) total.errors.push_back(fmt::format("{}: {}", e.name, c.error().message()));
            else {
                total.files = sat_add(total.files, 1);
                total.bytes = sat_add(total.bytes, c->bytes);
                total.verified = sat_add(total.verified, c->verified ? 1 : 0);
                total.digests.push_back({e.name, c->sha256});
            }
        }
    }
    return total;
}

void apply_ssh_rights(const std::string& folder, PackRestoreReport& rep) {
    const std::string user(trim_unicode(platform::env_text("USERNAME").value_or("")));
    if (user.empty()) {
        rep.warnings.push_back(
            "Não foi possível identificar USERNAME para aplicar ACL em .ssh; execute `icacls` manualmente.");
        return;
    }
    if (auto ok = run_icacls(ssh_dir_acl_args(folder, user)); !ok.has_value()) {
        rep.warnings.push_back(fmt::format("Falha ao aplicar ACL restrita em {}: {}", folder, ok.error().message()));
        return;
    }
    auto entries = fs::list(folder);
    if (!entries.has_value()) {
        // The keys inside could not be reached: their rights are not known.
        rep.warnings.push_back(fmt::format("Falha ao aplicar ACL restrita em {}: {}", folder, entries.error().message()));
        return;
    }
    bool all = true;
    for (const auto& e : *entries) {
        const std::string file = winpath::join(folder, e.name);
        if (e.name.empty() || !fs::is_file(file) || !is_private_key_file(file)) continue;
        if (auto ok = run_icacls(private_key_acl_args(file, user)); !ok.has_value()) {
            rep.warnings.push_back(fmt::format("Falha ao aplicar ACL na chave privada {}: {}", file, ok.error().message()));
            all = false;
        }
    }
    rep.ssh_acl_applied = all;
}

}  // namespace

Status run_icacls(const std::vector<std::string>& args) {
    platform::Command cmd{.program = "icacls", .args = args};
    auto out = platform::run(cmd);
    if (!out.has_value()) return fail("falha ao executar icacls: {}", out.error().message());
    if (!out->success()) {
        std::string detail(trim_unicode(utf8_lossy(out->err)));
        if (detail.empty()) detail = std::string(trim_unicode(utf8_lossy(out->out)));
        return fail("icacls retornou {}: {}", exit_text(out->exit_code), detail);
    }
    return {};
}

std::vector<std::string> ssh_dir_acl_args(std::string_view folder, std::string_view user) {
    return {std::string(folder), "/inheritance:r", "/grant:r", fmt::format("{}:(OI)(CI)F", user)};
}

std::vector<std::string> private_key_acl_args(std::string_view file, std::string_view user) {
    return {std::string(file), "/inheritance:r", "/grant:r", fmt::format("{}:F", user)};
}

bool is_private_key_file(std::string_view path) {
    const std::string name = winpath::ascii_lower(winpath::file_name(path));
    if (name.ends_with(".pub")) return false;
    for (const char* n : {"config", "known_hosts", "known_hosts.old", "environment", "authorized_keys", "rc"})
        if (name == n) return false;
    if (name.starts_with("id_") || name.ends_with(".pem") || name.ends_with(".key") || name.ends_with(".ppk"))
        return true;
    // One read of the first bytes: a key's header line is there.
    auto file = fs::File::open(path, fs::File::Mode::Read);
    if (!file.has_value()) return false;
    char head[128];
    auto n = file->read(head, sizeof head);
    if (!n.has_value()) return false;
    return utf8_lossy(std::string_view(head, *n)).find("PRIVATE KEY") != std::string::npos;
}

uint64_t install_editor_extensions(const std::vector<std::string>& candidates, std::string_view label,
                                   const std::vector<std::string>& ids, StopToken stop,
                                   std::vector<std::string>& warnings) {
    if (ids.empty()) return 0;
    std::optional<std::string> cli;
    for (const auto& c : candidates)
        if (run_capture_stdout(c, {"--version"})) {
            cli = c;
            break;
        }
    if (!cli) {
        warnings.push_back(fmt::format(
            "CLI do {0} não encontrado neste PC; {1} extensão(ões) ficaram pendentes para instalar após instalar o {0}.",
            label, ids.size()));
        return 0;
    }
    uint64_t count = 0;
    for (const auto& id : ids) {
        if (stop.stopped()) break;
        if (!is_valid_extension_id(id)) {
            warnings.push_back(fmt::format("Extensão '{}' rejeitada na instalação do {} por formato inválido.", id, label));
            continue;
        }
        auto out = platform::run({.program = *cli, .args = {"--install-extension", id}});
        if (!out.has_value()) {
            warnings.push_back(fmt::format("{}: erro ao executar instalação de '{}': {}", label, id, out.error().message()));
        } else if (!out->success()) {
            std::string detail(trim_unicode(utf8_lossy(out->err)));
            if (detail.empty()) detail = fmt::format("código {}", exit_text(out->exit_code));
            warnings.push_back(fmt::format("{}: falha ao instalar extensão '{}' ({})", label, id, detail));
        } else {
            ++count;
        }
    }
    return count;
}

bool is_steam_library_registered(const UserDirs& dirs, std::string_view folder) {
    for (const auto& root : find_steam_roots(dirs)) {
        auto text = fs::read_file(steam_vdf_path(root));
        if (!text.has_value() || !is_valid_utf8(*text)) continue;
        if (vdf_has_library(*text, folder)) return true;
    }
    return false;
}

Result<PackRestoreReport> pack_restore(std::string_view path, const std::vector<std::string>& ids, bool dry_run,
                                       StopToken stop) {
    const UserDirs d = resolve_user_dirs();
    const InspectedPack pack = KX_TRY(inspect_pack(path, d));
    const PackInspectReport& plan = pack.report;
    std::vector<const PackInspectItem*> chosen;
    const std::set<std::string> wanted(ids.begin(), ids.end());
    for (const auto& it : plan.items)
        if (ids.empty() || wanted.contains(it.id)) chosen.push_back(&it);
    if (chosen.empty()) return fail("nenhum item válido selecionado para restaurar neste pack");

    PackRestoreReport rep;
    rep.dry_run = dry_run;
    rep.warnings = plan.warnings;
    if (dry_run) {
        for (const auto* it : chosen) {
            rep.items_restored++;
            rep.files = sat_add(rep.files, it->files);
            rep.bytes = sat_add(rep.bytes, it->bytes);
            if (it->id.starts_with("gamer-steam-")) {
                if (is_steam_library_registered(d, it->target_path)) rep.steam_registered = true;
                else
                    rep.warnings.push_back(fmt::format(
                        "Biblioteca Steam ({}) ainda não consta no libraryfolders.vdf: após restaurar, adicione-a em "
                        "Steam > Configurações > Armazenamento.",
                        it->target_path));
            }
        }
        return rep;
    }

    Keeper keeper(d);
    fs::LinkFinder links;
    std::optional<std::string> ssh_folder;
    bool mark_vscode = false, mark_cursor = false;
    for (const auto* it : chosen) {
        if (stop.stopped()) {
            rep.warnings.push_back("Restauração interrompida pelo usuário.");
            break;
        }
        const bool src_dir = fs::is_dir(it->source_in_pack);
        const bool src_file = !src_dir && fs::is_file(it->source_in_pack);
        if (!src_dir && !src_file) {
            rep.errors.push_back(fmt::format("{}: origem ausente no pack ({})", it->id, it->source_in_pack));
            continue;
        }
        // A target reached through a link would write wherever the link points.
        if (auto link = links.first_link(it->target_path)) {
            rep.errors.push_back(fmt::format("{}: {}: {}", it->id, *link, kLinkRefused));
            continue;
        }
        // A pack whose manifest records digests is restored only from its own bytes.
        const bool judged = !pack.digests.empty();
        if (judged && !matches_manifest(pack, *it, src_file, rep.errors)) continue;
        const bool steam = src_dir && (it->id.starts_with("gamer-steam-") || it->action_summary == kSteamSummary);
        const std::string_view skip = steam ? kLibraryFoldersRel : "";
        // Nothing is replaced before its former content is kept; the user
        // is told why it could not be.
        if (auto ok = keep_replaced(keeper, *it, src_file, skip); !ok.has_value()) {
            rep.errors.push_back(fmt::format("{}: {}", it->id, ok.error().chain()));
            continue;
        }
        const std::string in_pack = pack_relative(plan.pack_dir, it->source_in_pack);
        if (src_dir) {
            bool vdf_skipped = false;
            auto stats = copy_tree_except(it->source_in_pack, it->target_path, skip, stop, vdf_skipped);
            if (!stats.has_value()) {
                rep.errors.push_back(fmt::format("{}: {}", it->id, stats.error().message()));
                continue;
            }
            rep.items_restored++;
            rep.files = sat_add(rep.files, stats->files);
            rep.bytes = sat_add(rep.bytes, stats->bytes);
            for (const auto& e : stats->errors) rep.errors.push_back(fmt::format("{}: {}", it->id, e));
            const size_t errors_before = rep.errors.size();
            rep.verified = sat_add(rep.verified, judged ? confirmed_by_manifest(pack, *it, in_pack, stats->digests, rep.errors)
                                                        : stats->verified);
            const bool clean = stats->errors.empty() && rep.errors.size() == errors_before;
            // A partly restored .ssh needs its strict rights all the more.
            if (it->id == "dev-ssh") ssh_folder = it->target_path;
            if (it->id == "dev-vscode" && clean) mark_vscode = true;
            if (it->id == "dev-cursor" && clean) mark_cursor = true;
            if (vdf_skipped)
                rep.warnings.push_back(fmt::format(
                    "O libraryfolders.vdf do pack não foi copiado para {}: o do Steam deste PC fica como está.",
                    it->target_path));
            if (it->id.starts_with("gamer-steam-")) {
                if (is_steam_library_registered(d, it->target_path)) rep.steam_registered = true;
                else
                    rep.warnings.push_back(fmt::format(
                        "Biblioteca Steam restaurada em {}. Para o Steam reconhecer os jogos sem corromper o "
                        "libraryfolders.vdf em execução, abra Steam > Configurações > Armazenamento > Adicionar "
                        "unidade e selecione esta pasta.",
                        it->target_path));
            }
        } else {
            // The way is looked at again as the file is written: a folder
            // above may have become a link while the item was checked and kept.
            if (auto link = fs::LinkFinder().first_link(it->target_path)) {
                rep.errors.push_back(fmt::format("{}: {}: {}", it->id, *link, kLinkRefused));
                continue;
            }
            // What a killed restore left beside the file goes before it is written again.
            fs::remove_leftover_temps(winpath::parent(it->target_path));
            auto c = copy_file_sha256(it->source_in_pack, it->target_path);
            if (!c.has_value()) {
                rep.errors.push_back(fmt::format("{}: {}", it->id, c.error().message()));
                continue;
            }
            rep.items_restored++;
            rep.files = sat_add(rep.files, 1);
            rep.bytes = sat_add(rep.bytes, c->bytes);
            rep.verified = sat_add(rep.verified, judged ? confirmed_by_manifest(pack, *it, in_pack, {{"", c->sha256}}, rep.errors)
                                                        : (c->verified ? 1 : 0));
        }
    }
    if (ssh_folder) apply_ssh_rights(*ssh_folder, rep);
    if (d.probe_editors) {
        if (mark_vscode && !plan.vscode_extensions.empty() && !stop.stopped())
            rep.extensions_installed += install_editor_extensions(vscode_cli_candidates(d.local_app_data), "VS Code",
                                                                  plan.vscode_extensions, stop, rep.warnings);
        if (mark_cursor && !plan.cursor_extensions.empty() && !stop.stopped())
            rep.extensions_installed += install_editor_extensions(cursor_cli_candidates(d.local_app_data), "Cursor",
                                                                  plan.cursor_extensions, stop, rep.warnings);
    }
    if (!keeper.folder().empty())
        rep.warnings.push_back(fmt::format("Conteúdo anterior dos arquivos substituídos guardado em {}.", keeper.folder()));
    return rep;
}

}  // namespace kibrax::packs
