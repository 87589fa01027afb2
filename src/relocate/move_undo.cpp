#include "relocate/move_undo.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>

#include "platform/fs.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "registry/registry.h"
#include "relocate/move_files.h"
#include "relocate/move_plan.h"
#include "relocate/rewrite.h"
#include "transfer/copy_tree.h"
#include "transfer/folder_claims.h"
#include "util/text.h"

namespace kibrax::relocate {

namespace {

std::string normalised(std::string_view path) {
    std::string s = unicode_lower(path);
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

std::string folder_prefix(std::string_view folder) {
    std::string s = normalised(folder);
    while (!s.empty() && s.back() == '\\') s.pop_back();
    return s + "\\";
}

bool has_dotdot(std::string_view norm) {
    size_t start = 0;
    for (;;) {
        const size_t end = norm.find('\\', start);
        if (norm.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..")
            return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

bool is_absolute_windows(std::string_view p) {
    if (p.starts_with("\\\\?\\")) return true;
    if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
        p[2] == '\\')
        return true;
    // \\server\share\ : two names, each followed by a backslash.
    if (!p.starts_with("\\\\")) return false;
    const size_t server_end = p.find('\\', 2);
    if (server_end == std::string_view::npos || server_end == 2) return false;
    const size_t share_end = p.find('\\', server_end + 1);
    return share_end != std::string_view::npos && share_end > server_end + 1;
}

std::vector<std::string> key_parts(std::string_view path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('\\', start);
        parts.push_back(winpath::ascii_lower(path.substr(start, end == std::string_view::npos ? end : end - start)));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

bool starts_with_parts(const std::vector<std::string>& parts, std::initializer_list<std::string_view> prefix) {
    if (parts.size() < prefix.size()) return false;
    size_t i = 0;
    for (std::string_view p : prefix)
        if (parts[i++] != p) return false;
    return true;
}

// The values a move writes: anything in an uninstall entry (the plan scans
// it 3 levels down), a service's ImagePath or ServiceDll, an App Paths key's
// default value, in HKLM or HKCU.
bool is_move_registry_value(const RegRef& ref) {
    const std::string hive = winpath::ascii_lower(trim_ascii(ref.hive));
    const bool machine = hive == "hklm" || hive == "hkey_local_machine";
    const bool user = hive == "hkcu" || hive == "hkey_current_user";
    if (!machine && !user) return false;
    const std::vector<std::string> parts = key_parts(ref.path);
    for (const std::string& p : parts)
        if (p.empty()) return false;
    const std::string name = winpath::ascii_lower(ref.name);
    if (starts_with_parts(parts, {"software", "microsoft", "windows", "currentversion", "uninstall"}))
        return parts.size() >= 6 && parts.size() <= 9;
    if (starts_with_parts(parts, {"software", "microsoft", "windows", "currentversion", "app paths"}))
        return parts.size() == 6 && ref.name.empty();
    if (machine && starts_with_parts(parts, {"system", "currentcontrolset", "services"}))
        return parts.size() == 4 && (name == "imagepath" || name == "servicedll");
    return false;
}

bool blank(std::string_view s) { return is_blank(s); }

// Copies the new folder back into the old place, verified and resuming;
// with keep_existing, files already there (what a stopped removal left) stay
// and only the missing ones are copied. Every file copied back must have the
// digest the move verified: a new folder whose reads hand back other bytes
// is not copied back as if it were the program. The texts of what went wrong.
Result<std::vector<std::string>> copy_back(const MoveJournal& j, bool keep_existing) {
    static const std::atomic<bool> never{false};
    transfer::TransferOptions o;
    o.verify = true;
    o.overwrite = !keep_existing;
    o.delete_source = false;
    o.resume = !keep_existing;
    const transfer::TransferStats stats =
        KX_TRY(transfer::copy_tree_verified(j.new_root, j.old_root, o, never, [](const transfer::CopyProgress&) {}));
    std::vector<std::string> problems = stats.errors;
    std::map<std::string, std::string> moved;
    for (const FileDigestRef& f : j.files) moved.emplace(winpath::ascii_lower(f.path), f.sha256);
    // The rewritten configuration files differ from their verified copy on
    // purpose; their backups are put back further on.
    for (const ConfigRef& c : j.configs)
        if (std::optional<std::string> rel = rebase_path(c.file, j.new_root, ""); rel.has_value())
            moved.erase(winpath::ascii_lower(*rel));
    for (const transfer::CopiedDigest& d : stats.digests) {
        auto it = moved.find(winpath::ascii_lower(d.rel));
        if (it != moved.end() && it->second != d.sha256)
            problems.push_back(fmt::format("{}: não é o arquivo que a movimentação conferiu", d.rel));
    }
    return problems;
}

bool plain_folder(std::string_view path) { return fs::is_dir(path) && !is_reparse_point(path); }

// A move or undo that was killed mid-copy leaves its temporary files beside
// the files it was writing; they are nobody's and go before the files come back.
void remove_temp_leftovers(std::string_view folder, std::vector<std::string>& warnings) {
    if (folder.empty() || !plain_folder(folder)) return;
    fs::WalkOptions options;
    options.include_root = false;
    (void)fs::walk(folder, options, [&](const fs::WalkEntry& e) {
        if (e.kind != fs::Kind::File || !fs::is_leftover_temp(winpath::file_name(e.path))) return true;
        if (auto gone = fs::remove_file(e.path); !gone.has_value())
            warnings.push_back(fmt::format("não consegui apagar o temporário {}: {}", e.path, gone.error().message()));
        return true;
    });
}

}  // namespace

Status check_undo_journal(const MoveJournal& j, std::string_view journal_path) {
    if (blank(j.old_root) || blank(j.new_root)) return fail("registro sem pasta de origem ou de destino");
    if (!is_absolute_windows(j.old_root))
        return fail("registro com caminho de {} não absoluto: {}", "origem", j.old_root);
    if (!is_absolute_windows(j.new_root))
        return fail("registro com caminho de {} não absoluto: {}", "destino", j.new_root);
    const std::string backups = folder_prefix(fmt::format("{}.files", journal_path));
    const std::string old_prefix = folder_prefix(j.old_root), new_prefix = folder_prefix(j.new_root);
    for (const ConfigRef& c : j.configs) {
        const std::string backup = normalised(c.backup);
        if (!backup.starts_with(backups) || has_dotdot(backup))
            return fail(
                "o registro quer restaurar o backup {} que não é desta movimentação; recusando para não sobrescrever "
                "arquivo de fora",
                c.backup);
        const std::string file = normalised(c.file);
        if (has_dotdot(file) || (!file.starts_with(old_prefix) && !file.starts_with(new_prefix)))
            return fail("o registro quer reescrever {} que está fora das pastas desta movimentação", c.file);
    }
    static constexpr std::string_view kHives[] = {"HKCU",
                                                  "HKLM",
                                                  "HKCR",
                                                  "HKU",
                                                  "HKEY_CURRENT_USER",
                                                  "HKEY_LOCAL_MACHINE",
                                                  "HKEY_CLASSES_ROOT",
                                                  "HKEY_USERS"};
    for (const RegRef& r : j.registry) {
        std::string upper = r.hive;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (std::find(std::begin(kHives), std::end(kHives), upper) == std::end(kHives))
            return fail("registro aponta para um hive desconhecido: {}", r.hive);
    }
    for (const RegRef& r : j.registry)
        if (!is_move_registry_value(r))
            return fail(
                "o registro quer mudar o valor '{}' de {}\\{}, que uma movimentação não altera; recusando para não "
                "mexer no registro de fora",
                r.name, r.hive, r.path);
    return {};
}

Result<MoveUndoReport> undo_move(std::string_view journal_path, bool dry_run) {
    auto text = fs::read_document(journal_path, kMoveJournalMaxBytes);
    if (!text.has_value()) return fail(Error(fmt::format("reading journal {}", journal_path), text.error()));
    const MoveJournal j = KX_TRY(deserialize_move_journal(*text));
    KX_TRY(check_undo_journal(j, journal_path));

    // Never while a move or copy of these folders runs (nor two undos at once).
    std::optional<transfer::FolderClaim> claim;
    if (!dry_run) claim.emplace(KX_TRY(transfer::FolderClaim::take({j.old_root, j.new_root})));

    MoveUndoReport report;
    if (!dry_run)
        for (const std::string& folder : {j.new_root, j.old_root, j.removing}) remove_temp_leftovers(folder, report.warnings);
    report.old_exists = fs::is_dir(j.old_root);
    const bool new_exists = fs::is_dir(j.new_root);
    auto files_unavailable = [&] {
        report.warnings.push_back(fmt::format("a pasta de origem {} não existe mais", j.old_root));
        report.warnings.push_back(fmt::format(
            "nada foi desfeito: os arquivos do programa não estão em {} nem em {}", j.old_root, j.new_root));
        report.old_exists = false;
        report.finished = false;
        return report;
    };
    auto copy_failed = [&](const std::vector<std::string>& problems) {
        report.warnings.insert(report.warnings.end(), problems.begin(), problems.end());
        report.warnings.push_back(fmt::format(
            "alguns arquivos não puderam ser copiados de volta do destino; nada mais foi desfeito e o programa "
            "continua em {}",
            j.new_root));
        report.finished = false;
        report.runs_from = j.new_root;
        return report;
    };

    if (j.junction_created && is_reparse_point(j.old_root)) {
        if (!new_exists) return files_unavailable();
        if (dry_run) {
            report.old_exists = true;
            ++report.restored;
        } else {
            KX_TRY(remove_junction(j.old_root));
            const std::vector<std::string> problems = KX_TRY(copy_back(j, false));
            if (!problems.empty()) {
                // Put the junction back over the partial copy: the program
                // runs on from the new folder, as before the undo.
                (void)fs::remove_tree(j.old_root);
                if (auto again = make_junction(j.old_root, j.new_root); !again.has_value())
                    report.warnings.push_back(again.error().message());
                report.old_exists = fs::is_dir(j.old_root);
                return copy_failed(problems);
            }
            ++report.restored;
            report.old_exists = plain_folder(j.old_root);
        }
    } else if (!report.old_exists) {
        // The move removed the old folder: its files come back from the new
        // one before anything points at the old place again. A removal that
        // stopped part-way left the rest in the folder it was renamed to,
        // which comes back first (its files may be newer than the copy's).
        const bool left_aside = !j.removing.empty() && plain_folder(j.removing);
        if (!new_exists && !left_aside) return files_unavailable();
        if (dry_run) {
            report.old_exists = true;
            ++report.restored;
        } else {
            if (left_aside)
                KX_TRY_CTX(fs::rename(j.removing, j.old_root), "trazendo de volta {}", j.removing);
            if (new_exists) {
                const std::vector<std::string> problems = KX_TRY(copy_back(j, left_aside));
                if (!problems.empty()) {
                    // Take back what this attempt put there, so that a later
                    // undo starts from the same place.
                    if (left_aside)
                        (void)fs::rename(j.old_root, j.removing);
                    else
                        (void)fs::remove_tree(j.old_root);
                    report.old_exists = false;
                    return copy_failed(problems);
                }
            }
            ++report.restored;
            report.old_exists = fs::is_dir(j.old_root);
        }
    }
    if (!report.old_exists) report.warnings.push_back(fmt::format("a pasta de origem {} não existe mais", j.old_root));

    for (const RegRef& r : j.registry) {
        auto current = registry::reg_read_value(r.hive, r.path, r.name, r.view);
        if (!current.has_value()) {
            ++report.missing;
            continue;
        }
        if (!dry_run) KX_TRY(registry::reg_write_value(r.hive, r.path, r.name, current->vtype, reg_sz_bytes(r.old_value), r.view));
        ++report.restored;
    }

    const uint64_t n = j.shortcuts.size(), m = j.links.size();
    if (dry_run) {
        report.restored += n + m;
    } else {
        if (n > 0) {
            auto k = rewrite_shortcuts(j.new_root, j.old_root);
            if (!k.has_value()) {
                report.warnings.push_back(fmt::format("atalhos não voltaram: {}", k.error().message()));
                report.missing += n;
            } else {
                report.restored += *k;
                if (*k < n) report.missing += n - *k;
            }
        }
        if (m > 0) {
            RetargetResult r = retarget_links(j.new_root, j.old_root);
            report.restored += r.count;
            report.missing += r.errors.size();
            report.warnings.insert(report.warnings.end(), r.errors.begin(), r.errors.end());
        }
    }

    for (const ConfigRef& c : j.configs) {
        if (!fs::is_file(c.backup)) {
            ++report.missing;
            continue;
        }
        // The file itself, and the old folder's copy of it when the old folder
        // holds the rewritten text (its files came back from the new folder,
        // in this attempt or an earlier one that stopped afterwards).
        std::vector<std::string> targets = {c.file};
        if (std::optional<std::string> old = rebase_path(c.file, j.new_root, j.old_root);
            old.has_value() && plain_folder(j.old_root) && fs::is_file(*old)) {
            auto now = fs::read_file(*old);
            auto saved = fs::read_file(c.backup);
            if (!now.has_value() || !saved.has_value() || *now != *saved) targets.push_back(*old);
        }
        if (!dry_run) {
            for (const std::string& target : targets) {
                auto restored = copy_file_with_time(c.backup, target);
                if (!restored.has_value()) return fail(Error(fmt::format("restaurar {}", target), restored.error()));
            }
        }
        ++report.restored;
    }
    return report;
}

std::string undo_summary_text(const MoveUndoReport& report) {
    std::string text = fmt::format("{} referência(s) restauradas", report.restored);
    if (report.missing > 0) text += fmt::format("; {} já não existiam nesta máquina", report.missing);
    if (!report.finished && !report.runs_from.empty())
        text += fmt::format(" ATENÇÃO: o desfazer não terminou; o programa continua em {} e pode ser desfeito de novo",
                            report.runs_from);
    else if (!report.old_exists)
        text +=
            " ATENÇÃO: a pasta antiga não existe mais, então o programa não tem os arquivos: restaure do backup ou "
            "reinstale";
    return text;
}

}  // namespace kibrax::relocate
