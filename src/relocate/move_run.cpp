#include "relocate/move_run.h"

#include <algorithm>
#include <map>

#include "platform/fs.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "registry/changes.h"
#include "registry/key_cache.h"
#include "relocate/move_files.h"
#include "relocate/rewrite.h"
#include "transfer/destination.h"
#include "transfer/file_digest.h"
#include "transfer/folder_claims.h"
#include "util/clock.h"
#include "util/text.h"

namespace kibrax::relocate {

namespace {

std::string trimmed_root(std::string_view root) {
    while (!root.empty() && root.back() == '\\') root.remove_suffix(1);
    return std::string(root);
}

// A journal already at path may only be this move's own (a second write of
// the same move); merging another program's move into it would spoil the
// undo of both.
Status check_journal_owner(const MovePlan& plan, std::string_view path) {
    if (!fs::exists(path)) return {};
    auto text = fs::read_file(path);
    if (!text.has_value()) return fail(Error(fmt::format("cannot read journal {}", path), text.error()));
    if (text->empty()) return {};  // claimed for this move
    auto stored = deserialize_move_journal(*text);
    if (!stored.has_value()) return fail(Error(fmt::format("cannot read journal {}", path), stored.error()));
    if (stored->app != plan.app || stored->old_root != plan.old_root)
        return fail("o journal {} já é de outra movimentação ({})", path, stored->app);
    return {};
}

Status write_plan(const MovePlan& plan, std::string_view path) {
    return write_plan_journal(plan.app, plan.old_root, plan.new_root, plan.registry, plan.shortcuts, plan.links, {},
                              false, path);
}

void rewrite_registry(const MovePlan& plan, MoveOutcome& out) {
    // Each key read once and every value written in one commit (the journal
    // that records them is saved already); the errors in reference order.
    registry::KeyCache live;
    registry::Changes changes;
    std::vector<bool> there;  // per reference: its value was there, so a change was made
    for (const RegRef& ref : plan.registry) {
        auto place = registry::Place::parse(ref.hive, ref.path, ref.view);
        const registry::RegValue* current = place.has_value() ? live.value(*place, ref.name) : nullptr;
        there.push_back(current != nullptr);
        if (current != nullptr) changes.set_value(*place, ref.name, current->vtype, reg_sz_bytes(ref.new_value));
    }
    const std::vector<Status> outcomes = changes.commit();
    size_t next = 0;
    for (size_t i = 0; i < plan.registry.size(); ++i) {
        const RegRef& ref = plan.registry[i];
        if (!there[i]) {
            out.errors.push_back(fmt::format("{}\\{} não existe mais", ref.hive, ref.path));
            continue;
        }
        const Status& written = outcomes[next++];
        if (!written.has_value()) {
            out.errors.push_back(fmt::format("{}\\{}: {}", ref.hive, ref.path, written.error().message()));
            continue;
        }
        ++out.registry_written;
    }
}

void rewrite_configs(const MovePlan& plan, MoveOutcome& out, MoveJournal& record) {
    for (const ConfigRef& ref : plan.configs) {
        const std::string target = rebase_path(ref.file, plan.old_root, plan.new_root).value_or(ref.file);
        (void)fs::create_dirs(winpath::parent(ref.backup));
        if (auto saved = copy_file_with_time(target, ref.backup); !saved.has_value()) {
            out.errors.push_back(fmt::format("backup {}: {}", target, saved.error().message()));
            continue;
        }
        auto count = rewrite_config_file(target, plan.old_root, plan.new_root);
        if (!count.has_value()) {
            out.errors.push_back(fmt::format("{}: {}", target, count.error().message()));
            continue;
        }
        if (*count == 0) continue;
        ++out.configs_written;
        record.configs.push_back(ConfigRef{target, ref.occurrences, ref.backup});
    }
}

// Rewrites the shortcuts and records each one the script changed, so undo
// can point it back even when the plan's scan did not list it.
void rewrite_shortcut_files(const MovePlan& plan, MoveOutcome& out, MoveJournal& record) {
    auto output = run_shortcut_script(shortcut_script_text(true), plan.old_root, plan.new_root);
    if (!output.has_value()) {
        out.errors.push_back(fmt::format("não reescrevi os atalhos: {}", output.error().message()));
        return;
    }
    for (std::string_view line : split_lines(*output))
        if (line.size() > 5 && line.starts_with("fixed|")) ++out.shortcuts_written;
    std::vector<ShortcutRef> fixed = parse_fixed_shortcuts(*output);
    for (ShortcutRef& s : fixed) {
        const bool known = std::any_of(record.shortcuts.begin(), record.shortcuts.end(),
                                       [&](const ShortcutRef& r) { return r.lnk == s.lnk; });
        if (!known) record.shortcuts.push_back(std::move(s));
    }
}

void retarget_alias_links(const MovePlan& plan, MoveOutcome& out, MoveJournal& record) {
    // The links found now are the ones retargeted: record them beside the plan's.
    for (LinkRef& l : find_link_refs(plan.old_root, plan.new_root)) {
        const bool known = std::any_of(record.links.begin(), record.links.end(),
                                       [&](const LinkRef& r) { return r.link == l.link; });
        if (!known) record.links.push_back(std::move(l));
    }
    RetargetResult r = retarget_links(plan.old_root, plan.new_root);
    out.links_written = r.count;
    for (const std::string& e : r.errors)
        out.warnings.push_back(fmt::format("não deu para reapontar o atalho de PATH {}", e));
}

void leave_junction(const MovePlan& plan, MoveOutcome& out, MoveJournal& record) {
    if (is_reparse_point(plan.old_root)) {
        out.warnings.push_back("a pasta de origem já era uma junction/symlink; mantida como estava");
        return;
    }
    if (!fs::is_dir(plan.old_root)) return;
    const std::string aside = fmt::format("{}.kibrax-prejunction-{}", trimmed_root(plan.old_root), unix_now());
    if (auto moved = fs::rename(plan.old_root, aside); !moved.has_value()) {
        out.warnings.push_back(fmt::format(
            "junction NTFS pulada porque algum arquivo na origem estava em uso ({}); o app já foi movido normalmente",
            moved.error().message()));
        return;
    }
    if (auto made = make_junction(plan.old_root, plan.new_root); !made.has_value()) {
        (void)fs::rename(aside, plan.old_root);
        out.warnings.push_back(fmt::format(
            "não foi possível criar junction NTFS (o app já foi movido normalmente): {}", made.error().message()));
        return;
    }
    out.junction_created = true;
    record.junction_created = true;
    if (auto removed = fs::remove_tree(aside); !removed.has_value()) {
        out.warnings.push_back(fmt::format("junction criada, mas não foi possível limpar pasta temporária {}: {}",
                                           aside, removed.error().message()));
        return;
    }
    out.source_deleted = true;
}

// Removes the files below folder whose digest, read again now, is the one
// their verified copy had (without digests, every file); a file that differs,
// that the copy never saw or that cannot be removed stays, with the folders
// that hold it. What stays, one text per entry.
std::vector<std::string> remove_verified(const std::string& folder, const std::vector<FileDigestRef>& digests) {
    std::map<std::string, std::string> wanted;
    for (const FileDigestRef& d : digests) wanted.emplace(d.path, d.sha256);
    std::vector<std::string> left;
    std::vector<fs::WalkProblem> problems;
    fs::WalkOptions options;
    options.order = fs::WalkOrder::ContentsFirst;
    options.problems = &problems;
    Status walked = fs::walk(folder, options, [&](const fs::WalkEntry& e) {
        if (e.kind == fs::Kind::Dir) {
            // A folder that still holds something stays; what it holds is named.
            (void)fs::remove_dir(e.path);
            return true;
        }
        if (e.kind == fs::Kind::File && !digests.empty()) {
            auto it = wanted.find(e.rel);
            if (it == wanted.end()) {
                left.push_back(fmt::format("{} não estava na cópia", e.rel));
                return true;
            }
            auto now = transfer::file_sha256(e.path);
            if (!now.has_value() || *now != it->second) {
                left.push_back(fmt::format("{} mudou depois da cópia", e.rel));
                return true;
            }
        }
        if (Status gone = fs::remove_file(e.path); !gone.has_value())
            left.push_back(fmt::format("{}: {}", e.rel, gone.error().message()));
        return true;
    });
    if (!walked.has_value()) left.push_back(walked.error().message());
    for (const fs::WalkProblem& p : problems) left.push_back(fmt::format("{}: {}", p.path, p.error.message()));
    return left;
}

// The old folder is first renamed aside (its name in the journal before the
// rename), so that a removal stopped half-way (a file in use, a file that
// changed since the copy) never leaves a partial folder at the old place:
// undo brings back what is left there and copies the rest from the new one.
void delete_old_folder(const MovePlan& plan, MoveOutcome& out, MoveJournal& record, std::string_view journal_path) {
    if (!fs::is_dir(plan.old_root) || is_reparse_point(plan.old_root)) return;
    const std::string aside = fmt::format("{}.kibrax-removing-{}", trimmed_root(plan.old_root), unix_now());
    record.removing = aside;
    if (auto saved = write_move_journal(record, journal_path); !saved.has_value()) {
        record.removing.clear();
        out.errors.push_back(fmt::format("removendo origem: {}", saved.error().message()));
        return;
    }
    if (auto moved = fs::rename(plan.old_root, aside); !moved.has_value()) {
        out.errors.push_back(fmt::format("removendo origem: {}", moved.error().message()));
        return;
    }
    const std::vector<std::string> left = remove_verified(aside, record.files);
    if (!left.empty()) {
        out.errors.push_back(fmt::format("removendo origem: {} item(ns) ficaram em {} ({})", left.size(), aside,
                                         left.front()));
        return;
    }
    out.source_deleted = true;
}

}  // namespace

std::vector<ShortcutRef> parse_fixed_shortcuts(std::string_view output) {
    std::vector<ShortcutRef> refs;
    for (std::string_view line : split_lines(output)) {
        if (line.size() <= 5 || !line.starts_with("fixed|")) continue;
        std::string_view rest = line.substr(6);
        ShortcutRef ref;
        const size_t bar = rest.find('|');
        ref.lnk = std::string(rest.substr(0, bar));
        if (ref.lnk.empty()) continue;
        if (bar != std::string_view::npos) {
            // Targets seldom hold a bar; when one does, the last bar splits.
            const std::string_view targets = rest.substr(bar + 1);
            const size_t last = targets.rfind('|');
            ref.old_target = std::string(targets.substr(0, last));
            if (last != std::string_view::npos) ref.new_target = std::string(targets.substr(last + 1));
        }
        refs.push_back(std::move(ref));
    }
    return refs;
}

Result<MoveOutcome> relocate_program(const scan::InstalledProgram& program, std::string_view destination,
                                     const MoveOptions& options, StopToken cancel,
                                     std::string_view journal_path, const transfer::ProgressFn& progress) {
    KX_TRY(transfer::require_full_destination(destination));
    MoveOutcome out;
    out.plan = KX_TRY(plan_move(program, destination, options, journal_path));
    const MovePlan& plan = out.plan;
    out.app = plan.app;
    out.old_root = plan.old_root;
    out.new_root = plan.new_root;
    out.warnings = plan.warnings;
    out.journal = std::string(journal_path);
    if (options.plan_only) return out;

    // A second move of this program (or one into the same folders) waits
    // for none: it is refused while this one runs.
    const transfer::FolderClaim claim = KX_TRY(transfer::FolderClaim::take({plan.old_root, plan.new_root}));

    // Files already in the new folder would be overwritten, and no undo could
    // bring them back: only a resumed move may copy into a folder that holds
    // something (the earlier, incomplete copy of this same move).
    if (!options.resume && fs::exists(plan.new_root)) {
        auto entries = fs::list(plan.new_root);
        if (!entries.has_value() || !entries->empty())
            return fail("a pasta de destino {} já existe e não está vazia: nada foi alterado "
                        "(para continuar uma cópia anterior, use a retomada)",
                        plan.new_root);
    }

    KX_TRY(check_journal_owner(plan, journal_path));
    // What a killed run's journal writes left beside the journals goes.
    const std::string journals = winpath::parent(journal_path);
    fs::remove_leftover_temps(journals.empty() ? "." : journals);
    KX_TRY(write_plan(plan, journal_path));

    transfer::TransferOptions copy_options;
    copy_options.verify = options.verify;
    copy_options.overwrite = true;
    copy_options.delete_source = false;
    copy_options.resume = options.resume;
    const transfer::TransferStats stats =
        KX_TRY(transfer::copy_tree_verified(plan.old_root, plan.new_root, copy_options, cancel, progress));
    out.files = stats.files;
    out.bytes = stats.bytes;
    out.verified = stats.verified;
    if (stats.resumed != 0)
        out.warnings.push_back(fmt::format(
            "{} arquivo(s) já estavam no destino e conferiram: não foram copiados de novo (retomada)", stats.resumed));
    if (stats.links != 0)
        out.warnings.push_back(fmt::format(
            "{} vínculo(s) (junção/symlink) não foram copiados: confira se o programa depende deles", stats.links));
    out.errors = stats.errors;
    for (const std::string& failed : stats.failed) {
        std::string text = fmt::format("{}: hash mismatch after copy", failed);
        if (std::find(out.errors.begin(), out.errors.end(), text) == out.errors.end())
            out.errors.push_back(std::move(text));
    }
    if (stats.cancelled || !stats.failed.empty() || !out.errors.empty()) {
        // An incomplete copy is a failed move, never one to be launched.
        if (out.errors.empty()) out.errors.push_back("cópia cancelada antes do fim");
        out.warnings.push_back("cópia incompleta: nada foi alterado na origem");
        KX_TRY(write_plan(plan, journal_path));
        return out;
    }

    MoveJournal record{plan.app, plan.old_root, plan.new_root, plan.registry, plan.shortcuts, plan.links, {}, false};
    for (const transfer::CopiedDigest& d : stats.digests) record.files.push_back({d.rel, d.sha256});
    // The digests are on disk before anything outside the new folder changes.
    KX_TRY(write_move_journal(record, journal_path));
    rewrite_registry(plan, out);
    if (options.fix_configs) rewrite_configs(plan, out, record);
    rewrite_shortcut_files(plan, out, record);
    retarget_alias_links(plan, out, record);

    if (out.errors.empty() && (options.create_junction || options.delete_source)) {
        if (stats.links != 0) {
            // The links were not copied: removing the old folder would lose them.
            out.warnings.push_back(
                "a pasta de origem ficou como estava porque tem vínculos (junção/symlink) que não foram copiados");
        } else if (options.create_junction) {
            leave_junction(plan, out, record);
        } else {
            delete_old_folder(plan, out, record, journal_path);
        }
    }

    KX_TRY(write_move_journal(std::move(record), journal_path));
    return out;
}

}  // namespace kibrax::relocate
