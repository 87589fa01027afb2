// Profile import, plan and undo.
#include "profile/import.h"

#include <optional>

#include <fmt/format.h>

#include "history/journal_path.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/registry_store.h"
#include "platform/winpath.h"
#include "profile/export.h"
#include "profile/profile_files.h"
#include "registry/registry.h"
#include "util/hex.h"
#include "util/text.h"

namespace kibrax::profile {

namespace {

constexpr std::string_view kView = "x64";

// Where each section's changes end in plan.changes.
void plan_into(const ProfileImage& image, bool all, ProfileImportPlan& plan, std::vector<size_t>* ends) {
    for (const auto& s : image.sections) {
        if (!all && s.machine_specific) {
            plan.skipped_sections.push_back(s.title);
        } else {
            diff_section_values(s, s.path, s.values, plan);
            for (const auto& [sub, values] : s.subkeys) diff_section_values(s, s.path + "\\" + sub, values, plan);
        }
        if (ends != nullptr) ends->push_back(plan.changes.size());
    }
    plan.changed = plan.changes.size();
}

std::string change_key(const Change& c) {
    return winpath::ascii_lower(c.hive) + '\n' + winpath::ascii_lower(c.path) + '\n' + winpath::ascii_lower(c.name);
}

// Adds the changes to the journal; one already there keeps its old data
// (the value as it was before the first import) and takes the new data.
bool merge_into(std::vector<Change>& journal, const Change& c) {
    const std::string key = change_key(c);
    for (auto& j : journal) {
        if (change_key(j) != key) continue;
        if (j.new_type == c.new_type && j.new_hex == c.new_hex) return false;
        j.new_type = c.new_type;
        j.new_hex = c.new_hex;
        return true;
    }
    journal.push_back(c);
    return true;
}

Status save_journal(std::string_view journal, const std::vector<Change>& entries) {
    KX_TRY_CTX(fs::write_file_atomic(journal, journal_text(entries)), "gravando journal {}", journal);
    return {};
}

Result<std::vector<Change>> existing_journal(std::string_view journal) {
    if (!fs::exists(journal)) return std::vector<Change>{};
    auto text = fs::read_document(journal, kMaxJournalBytes);
    if (!text.has_value()) return std::unexpected(std::move(text.error()).context(fmt::format("lendo journal {}", journal)));
    return with_context(parse_journal(*text), fmt::format("lendo journal {}", journal));
}

// Imports and undos of one journal take turns on this lock.
Result<platform::FileLock> claim_journal(std::string_view journal) {
    return platform::FileLock::acquire(std::string(journal) + ".lock", platform::FileLock::Kind::Exclusive);
}

// An undone journal moves aside, so the next import starts a journal of what
// is there then.
Status retire_journal(std::string_view journal) {
    KX_TRY_CTX(kibrax::retire_journal(journal), "retirando journal {}", journal);
    return {};
}

// The last component of a stored name: a profile never names a file outside
// its own companion folder.
std::string stored_leaf(std::string_view stored) {
    std::string leaf = winpath::file_name(stored);
    if (leaf == "." || leaf == "..") return "";
    return leaf;
}

void copy_fonts(const SectionSnapshot& s, const std::string& companion) {
    const auto dir = user_fonts_dir();
    if (!dir.has_value() || !fs::create_dirs(*dir).has_value()) return;
    for (const auto& f : s.files) {
        const std::string leaf = stored_leaf(f.stored);
        if (leaf.empty()) continue;
        const std::string src = winpath::join(companion, leaf);
        if (!fs::exists(src)) continue;
        std::string_view name = leaf;
        if (name.size() >= 5 && name.starts_with("font-")) name.remove_prefix(5);
        if (name.empty()) continue;
        (void)copy_to_free_name(src, *dir, name);
    }
}

std::string pictures_folder() {
    auto profile = platform::env("USERPROFILE");
    if (!profile.has_value() || !is_valid_utf8(*profile)) return ".";
    return winpath::join(*profile, "Pictures");
}

// Copies the wallpaper (beside a different image of its name, never over
// it) and points WallPaper at the copy; the old WallPaper value joins the
// journal before it is replaced.
Status copy_wallpapers(const SectionSnapshot& s, const std::string& companion, std::string_view journal,
                       std::vector<Change>& entries) {
    for (const auto& f : s.files) {
        const std::string leaf = stored_leaf(f.stored);
        if (leaf.empty()) continue;
        const std::string src = winpath::join(companion, leaf);
        if (!fs::exists(src)) continue;
        const std::string folder = pictures_folder();
        if (!fs::create_dirs(folder).has_value()) continue;
        const auto target = copy_to_free_name(src, folder, leaf);
        if (!target.has_value()) continue;
        const std::vector<uint8_t> data = platform::reg::sz_bytes(utf8_lossy(*target));
        Change c{"HKCU", "Control Panel\\Desktop", "WallPaper", 0, "", platform::reg::kSz, to_hex(data), true};
        if (auto live = registry::reg_read_value(c.hive, c.path, c.name, kView); live.has_value()) {
            if (live->vtype == c.new_type && live->data == data) continue;
            c.old_type = live->vtype;
            c.old_hex = to_hex(live->data);
            c.missing_key = false;
        }
        if (merge_into(entries, c)) KX_TRY(save_journal(journal, entries));
        (void)registry::reg_write_value(c.hive, c.path, c.name, c.new_type, data, kView);
    }
    return {};
}

}  // namespace

void diff_section_values(const SectionSnapshot& section, std::string_view key_path,
                         const std::vector<SectionValue>& values, ProfileImportPlan& plan) {
    for (const auto& v : values) {
        auto live = registry::reg_read_value(section.hive, key_path, v.name, kView);
        if (!live.has_value()) {
            plan.changes.push_back({section.hive, std::string(key_path), v.name, 0, "", v.vtype, v.bytes_hex, true});
            continue;
        }
        std::string live_hex = to_hex(live->data);
        if (live->vtype == v.vtype && live_hex == v.bytes_hex) {
            ++plan.unchanged;
            continue;
        }
        plan.changes.push_back({section.hive, std::string(key_path), v.name, live->vtype, std::move(live_hex),
                                v.vtype, v.bytes_hex, false});
    }
}

ProfileImportPlan plan_profile_import(const ProfileImage& image, bool all) {
    ProfileImportPlan plan;
    plan_into(image, all, plan, nullptr);
    return plan;
}

bool profile_may_write(std::string_view hive, std::string_view path) {
    if (registry::parse_hive(hive) != registry::Hive::CurrentUser) return false;
    for (const auto& s : profile_sections()) {
        if (winpath::iequals_ascii(path, s.path)) return true;
        if (s.subkey_depth == 0 || path.size() <= s.path.size() + 1) continue;
        if (!winpath::iequals_ascii(path.substr(0, s.path.size()), s.path) || path[s.path.size()] != '\\') continue;
        const std::string_view sub = path.substr(s.path.size() + 1);
        if (sub.find('\\') == std::string_view::npos && sub != "." && sub != "..") return true;
    }
    return false;
}

Result<std::vector<uint8_t>> decode_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return fail("Odd number of digits");
    for (size_t i = 0; i < hex.size(); ++i) {
        const char c = hex[i];
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return fail("Invalid character '{}' at position {}", utf8_lossy(std::string_view(&c, 1)), i);
    }
    return *from_hex(hex);
}

std::string journal_text(const std::vector<Change>& changes) { return json::write_pretty(changes); }

Result<std::vector<Change>> parse_journal(std::string_view text) { return json::read<std::vector<Change>>(text); }

Result<ProfileImportPlan> import_profile(std::string_view path, bool all, bool dry_run, std::string_view journal) {
    const ProfileImage image = KX_TRY(read_profile(path));
    ProfileImportPlan plan;
    std::vector<size_t> ends;
    plan_into(image, all, plan, &ends);
    plan.dry_run = dry_run;
    if (dry_run) return plan;

    const std::string parent = winpath::parent(journal);
    if (!parent.empty()) KX_TRY_CTX(fs::create_dirs(parent), "criando pasta do journal {}", parent);
    // Two imports into one journal take turns: each merges what the other wrote.
    auto claim = KX_TRY_CTX(claim_journal(journal), "gravando journal {}", journal);
    std::vector<Change> entries = KX_TRY(existing_journal(journal));
    KX_TRY(save_journal(journal, entries));
    plan.journal = std::string(journal);

    size_t begin = 0;
    for (size_t end : ends) {
        std::vector<const Change*> writes;
        bool grew = false;
        for (size_t i = begin; i < end; ++i) {
            const Change& c = plan.changes[i];
            if (!profile_may_write(c.hive, c.path)) {
                plan.errors.push_back(fmt::format("{}\\{}::{}: chave fora do que um perfil guarda; não gravada",
                                                  c.hive, c.path, c.name));
                continue;
            }
            grew = merge_into(entries, c) || grew;
            writes.push_back(&c);
        }
        begin = end;
        if (grew) KX_TRY(save_journal(journal, entries));
        for (const Change* c : writes) {
            auto bytes = decode_hex(c->new_hex);
            if (!bytes.has_value()) {
                plan.errors.push_back(fmt::format("{}: {}", c->name, bytes.error().message()));
                continue;
            }
            auto w = registry::reg_write_value(c->hive, c->path, c->name, c->new_type, *bytes, kView);
            if (!w.has_value())
                plan.errors.push_back(fmt::format("{}\\{}::{}: {}", c->hive, c->path, c->name, w.error().message()));
        }
    }

    const std::string companion = companion_folder(path);
    for (const auto& s : image.sections) {
        if (!all && s.machine_specific) continue;
        if (s.id == "user-fonts") copy_fonts(s, companion);
        if (s.id == "desktop" || s.id == "wallpaper") KX_TRY(copy_wallpapers(s, companion, journal, entries));
    }
    return plan;
}

Result<uint64_t> undo_profile_import(std::string_view journal, bool dry_run) {
    // A real undo holds the journal's lock until it has retired it, so an
    // import never merges into a journal that is being played back. What is
    // not a file is no journal: the read below refuses it, and no lock file
    // is made beside it.
    std::optional<platform::FileLock> claim;
    if (!dry_run && fs::is_file(journal)) {
        auto lock = claim_journal(journal);
        if (!lock.has_value()) return std::unexpected(open_context(journal, std::move(lock.error())));
        claim = std::move(*lock);
    }
    const std::string text = KX_TRY(read_picked_file(journal, kMaxJournalBytes));
    const std::vector<Change> entries = KX_TRY(parse_journal(text));
    // An import writes only where a profile may: a journal naming any other
    // key was not written by one, and replaying it could change anything.
    for (const auto& c : entries)
        if (!profile_may_write(c.hive, c.path))
            return fail("{}\\{}::{}: chave fora do que um perfil guarda; nada desfeito", c.hive, c.path, c.name);
    uint64_t count = 0;
    for (const auto& c : entries) {
        if (c.missing_key) {
            if (!dry_run) (void)registry::reg_delete_value(c.hive, c.path, c.name, kView);
            ++count;
            continue;
        }
        const std::vector<uint8_t> bytes = KX_TRY(decode_hex(c.old_hex));
        if (!dry_run) {
            auto w = registry::reg_write_value(c.hive, c.path, c.name, c.old_type, bytes, kView);
            if (!w.has_value()) return fail(Error(w.error().message()));
        }
        ++count;
    }
    if (!dry_run) KX_TRY(retire_journal(journal));
    return count;
}

}  // namespace kibrax::profile
