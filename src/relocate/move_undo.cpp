#include "relocate/move_undo.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <map>
#include <optional>

#include "history/journal_path.h"
#include "platform/fs.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "registry/changes.h"
#include "registry/key_cache.h"
#include "relocate/move_files.h"
#include "relocate/move_plan.h"
#include "relocate/rewrite.h"
#include "transfer/copy_tree.h"
#include "transfer/folder_claims.h"
#include "util/stop_token.h"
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
// is not copied back as if it were the program. The texts of what went wrong
// (the engine's own error when it could not copy at all).
std::vector<std::string> copy_back(const MoveJournal& j, bool keep_existing) {
    transfer::TransferOptions o;
    o.verify = true;
    o.overwrite = !keep_existing;
    o.delete_source = false;
    o.resume = !keep_existing;
    auto copied =
        transfer::copy_tree_verified(j.new_root, j.old_root, o, StopToken{}, [](const transfer::CopyProgress&) {});
    // A copy that could not start is put right as one that failed part-way.
    if (!copied.has_value()) return {copied.error().message()};
    const transfer::TransferStats& stats = *copied;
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

// The folder the journal lies in, where its own atomic writes leave their
// temporary files.
std::string journal_folder(std::string_view journal_path) {
    const std::string parent = winpath::parent(journal_path);
    return parent.empty() ? std::string(".") : parent;
}

// The journal written down to what an undo has not undone (same form,
// replaced whole), so that a retry repeats nothing already done.
Status write_down(std::string_view journal_path, const MoveJournal& left) {
    KX_TRY_CTX(fs::write_file_atomic(journal_path, serialize_move_journal(left)), "writing journal {}", journal_path);
    return {};
}

// An undo that did its work moves its journal aside, so it is never played
// again; when that fails the undo stands, with a warning, and the journal
// that stays holds only what was left alone.
void retire(std::string_view journal_path, const MoveJournal& left, bool write_left, MoveUndoReport& report) {
    std::function<Status()> save_left;
    if (write_left) save_left = [&] { return write_down(journal_path, left); };
    if (auto warning = retire_or_warn(journal_path, save_left)) report.warnings.push_back(std::move(*warning));
}

std::string reg_name(const RegRef& r) { return fmt::format("{}\\{}::{}", r.hive, r.path, r.name); }

// Whether the link at path leads to folder (the junction the move made).
bool points_to(std::string_view path, std::string_view folder) {
    auto target = fs::read_link(path);
    return target.has_value() && folder_prefix(*target) == folder_prefix(folder);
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
        const std::string upper = winpath::ascii_upper(r.hive);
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
    if (is_retired_journal_name(journal_path)) return fail("{}", kJournalAlreadyUndone);
    auto text = fs::read_document(journal_path, fs::kMoveJournalLimit);
    if (!text.has_value()) {
        const bool retired = was_retired(journal_path, text.error());
        return fail(Error(fmt::format("reading journal {}", journal_path),
                          retired ? Error(std::string(kJournalAlreadyUndone)) : std::move(text.error())));
    }
    MoveUndoReport report;
    if (text->empty()) {
        // The claimed name of a move that stopped before it wrote its journal:
        // nothing was changed, so nothing is undone, and the program is where
        // it was.
        report.old_exists = true;
        if (!dry_run) {
            fs::remove_leftover_temps(journal_folder(journal_path));
            retire(journal_path, MoveJournal{}, false, report);
        }
        return report;
    }
    const MoveJournal j = KX_TRY(deserialize_move_journal(*text));
    KX_TRY(check_undo_journal(j, journal_path));

    // Never while a move or copy of these folders runs (nor two undos at once).
    std::optional<transfer::FolderClaim> claim;
    if (!dry_run) claim.emplace(KX_TRY(transfer::FolderClaim::take({j.old_root, j.new_root})));

    if (!dry_run) {
        fs::remove_leftover_temps(journal_folder(journal_path));
        for (const std::string& folder : {j.new_root, j.old_root, j.removing}) remove_temp_leftovers(folder, report.warnings);
    }
    // What this undo has not undone: the journal is written down to it when
    // the undo stops before its end, so that a retry repeats nothing.
    MoveJournal left{j.app, j.old_root, j.new_root, {}, {}, {}, {}, j.junction_created};
    left.files = j.files;
    left.removing = j.removing;
    auto stop_here = [&](Error e) -> Result<MoveUndoReport> {
        // The step's failure is what the user reads; a journal that could not
        // be written down is said beside it.
        if (auto saved = write_down(journal_path, left); !saved.has_value())
            return fail(Error(fmt::format("{}; {}", e.message(), saved.error().message()), e));
        return fail(std::move(e));
    };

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

    // Marks the journal before the files start coming back, so that a copy
    // stopped by a kill is finished by the retry, never taken for the old
    // folder; a copy that failed and was taken back unmarks it.
    auto mark_copying = [&](bool copying) -> Status {
        MoveJournal marked = j;
        marked.copying_back = copying;
        return write_down(journal_path, marked);
    };
    const bool resuming = j.copying_back && plain_folder(j.old_root) && new_exists;

    if (resuming) {
        if (dry_run) {
            ++report.restored;
        } else {
            const std::vector<std::string> problems = copy_back(j, !j.removing.empty());
            if (!problems.empty()) {
                // Back to where the move left it, as a first attempt does.
                if (!j.removing.empty()) {
                    (void)fs::rename(j.old_root, j.removing);
                } else {
                    (void)fs::remove_tree(j.old_root);
                    if (j.junction_created)
                        if (auto again = make_junction(j.old_root, j.new_root); !again.has_value())
                            report.warnings.push_back(again.error().message());
                }
                (void)mark_copying(false);
                report.old_exists = plain_folder(j.old_root);
                return copy_failed(problems);
            }
            ++report.restored;
        }
        report.old_exists = true;
    } else if (j.junction_created && is_reparse_point(j.old_root) && !points_to(j.old_root, j.new_root)) {
        // Not the junction the move made: it stays, and so does what it points to.
        report.warnings.push_back(
            fmt::format("{} não aponta mais para {}: ficou como está", j.old_root, j.new_root));
    } else if (j.junction_created && is_reparse_point(j.old_root)) {
        if (!new_exists) return files_unavailable();
        if (dry_run) {
            report.old_exists = true;
            ++report.restored;
        } else {
            KX_TRY(mark_copying(true));
            KX_TRY(remove_junction(j.old_root));
            const std::vector<std::string> problems = copy_back(j, false);
            if (!problems.empty()) {
                // Put the junction back over the partial copy: the program
                // runs on from the new folder, as before the undo.
                (void)fs::remove_tree(j.old_root);
                if (auto again = make_junction(j.old_root, j.new_root); !again.has_value())
                    report.warnings.push_back(again.error().message());
                (void)mark_copying(false);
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
            if (new_exists) KX_TRY(mark_copying(true));
            if (left_aside)
                KX_TRY_CTX(fs::rename(j.removing, j.old_root), "trazendo de volta {}", j.removing);
            if (new_exists) {
                const std::vector<std::string> problems = copy_back(j, left_aside);
                if (!problems.empty()) {
                    // Take back what this attempt put there, so that a later
                    // undo starts from the same place.
                    if (left_aside)
                        (void)fs::rename(j.old_root, j.removing);
                    else
                        (void)fs::remove_tree(j.old_root);
                    (void)mark_copying(false);
                    report.old_exists = false;
                    return copy_failed(problems);
                }
            }
            ++report.restored;
            report.old_exists = fs::is_dir(j.old_root);
        }
    }
    // The program's files are where they were: a retry never copies them again.
    left.junction_created = false;
    left.removing.clear();
    left.copying_back = false;
    if (!report.old_exists) report.warnings.push_back(fmt::format("a pasta de origem {} não existe mais", j.old_root));

    // Every value read (each key once) and decided first, then the ones to
    // put back written in one commit; the outcomes are taken in journal order.
    enum class Found { Missing, Changed, AsBefore, AsMoved };
    std::vector<Found> found;
    registry::KeyCache live;
    registry::Changes changes;
    for (const RegRef& r : j.registry) {
        auto place = registry::Place::parse(r.hive, r.path, r.view);
        const registry::RegValue* current = place.has_value() ? live.value(*place, r.name) : nullptr;
        if (current == nullptr) {
            found.push_back(Found::Missing);
            continue;
        }
        const std::optional<std::string> now = registry::read_text(live.key(*place), r.name);
        // Changed since the move, by the user or an update, it stays; still
        // as before, the move stopped ahead of it and nothing comes back.
        if (now != r.old_value && now != r.new_value) {
            found.push_back(Found::Changed);
        } else if (now != r.new_value) {
            found.push_back(Found::AsBefore);
        } else {
            found.push_back(Found::AsMoved);
            if (!dry_run) changes.set_value(*place, r.name, current->vtype, reg_sz_bytes(r.old_value));
        }
    }
    const std::vector<Status> outcomes = changes.commit();
    size_t next = 0;
    for (size_t i = 0; i < j.registry.size(); ++i) {
        const RegRef& r = j.registry[i];
        switch (found[i]) {
            case Found::Missing: ++report.missing; continue;
            case Found::Changed:
                report.warnings.push_back(fmt::format("{}: mudou depois da movimentação; ficou como está", reg_name(r)));
                left.registry.push_back(r);
                continue;
            case Found::AsBefore: continue;
            case Found::AsMoved: break;
        }
        if (!dry_run) {
            const Status& written = outcomes[next++];
            if (!written.has_value()) {
                left.registry.insert(left.registry.end(), j.registry.begin() + static_cast<std::ptrdiff_t>(i),
                                     j.registry.end());
                left.shortcuts = j.shortcuts;
                left.links = j.links;
                left.configs = j.configs;
                return stop_here(written.error());
            }
        }
        ++report.restored;
    }

    // Not finished: a step failed here, and a retry can do it again.
    bool unfinished = false;
    const uint64_t n = j.shortcuts.size(), m = j.links.size();
    if (dry_run) {
        report.restored += n + m;
    } else {
        if (n > 0) {
            auto k = rewrite_shortcuts(j.new_root, j.old_root);
            if (!k.has_value()) {
                report.warnings.push_back(fmt::format("atalhos não voltaram: {}", k.error().message()));
                report.missing += n;
                left.shortcuts = j.shortcuts;
                unfinished = true;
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
            if (!r.errors.empty()) {
                left.links = j.links;
                unfinished = true;
            }
        }
    }

    for (size_t i = 0; i < j.configs.size(); ++i) {
        const ConfigRef& c = j.configs[i];
        if (!fs::is_file(c.backup)) {
            ++report.missing;
            continue;
        }
        auto saved = fs::read_file(c.backup);
        if (!saved.has_value()) {
            left.configs.insert(left.configs.end(), j.configs.begin() + static_cast<std::ptrdiff_t>(i), j.configs.end());
            return stop_here(Error(fmt::format("restaurar {}", c.file), std::move(saved.error())));
        }
        // What the move left there: the saved text with the old folder
        // rewritten to the new one.
        const auto rewrite = rewritten_config(*saved, j.old_root, j.new_root);
        const std::string& rewritten = rewrite.has_value() ? rewrite->first : *saved;
        // The file itself, and the old folder's copy of it (its files came
        // back from the new folder, in this attempt or an earlier one).
        std::vector<std::string> targets = {c.file};
        if (std::optional<std::string> old = rebase_path(c.file, j.new_root, j.old_root);
            old.has_value() && plain_folder(j.old_root) && fs::is_file(*old))
            targets.push_back(*old);
        bool kept = false, put_back = false;
        for (size_t t = 0; t < targets.size(); ++t) {
            const std::string& target = targets[t];
            if (!fs::is_file(target)) {
                if (t == 0) ++report.missing;
                continue;
            }
            auto now = fs::read_file(target);
            if (now.has_value() && *now == *saved) continue;  // already as before
            if (!now.has_value() || *now != rewritten) {
                report.warnings.push_back(
                    fmt::format("{}: mudou depois da movimentação; ficou como está", target));
                kept = true;
                continue;
            }
            put_back = true;
            if (dry_run) continue;
            if (auto restored = copy_file_with_time(c.backup, target); !restored.has_value()) {
                left.configs.insert(left.configs.end(), j.configs.begin() + static_cast<std::ptrdiff_t>(i),
                                    j.configs.end());
                return stop_here(Error(fmt::format("restaurar {}", target), restored.error()));
            }
        }
        if (kept) left.configs.push_back(c);
        if (put_back) ++report.restored;
    }

    if (dry_run) return report;
    if (unfinished) {
        report.finished = false;
        KX_TRY(write_down(journal_path, left));
        return report;
    }
    retire(journal_path, left, true, report);
    return report;
}

std::string undo_summary_text(const MoveUndoReport& report) {
    std::string text = fmt::format("{} referência(s) restauradas", report.restored);
    if (report.missing > 0) text += fmt::format("; {} já não existiam nesta máquina", report.missing);
    if (!report.finished && !report.runs_from.empty())
        text += fmt::format(" ATENÇÃO: o desfazer não terminou; o programa continua em {} e pode ser desfeito de novo",
                            report.runs_from);
    else if (!report.finished && report.old_exists)
        text += " ATENÇÃO: o desfazer não terminou e pode ser feito de novo";
    else if (!report.old_exists)
        text +=
            " ATENÇÃO: a pasta antiga não existe mais, então o programa não tem os arquivos: restaure do backup ou "
            "reinstale";
    return text;
}

}  // namespace kibrax::relocate
