// Profile import, plan and undo.
#include "profile/import.h"

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "history/journal_path.h"
#include "platform/env_text.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/winpath.h"
#include "profile/export.h"
#include "profile/profile_files.h"
#include "registry/changes.h"
#include "registry/key_cache.h"
#include "registry/key_read.h"
#include "util/hex.h"
#include "util/text.h"

namespace kibrax::profile {

namespace {

constexpr std::string_view kView = registry::kView64;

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

std::string entry_name(const Change& c) { return fmt::format("{}\\{}::{}", c.hive, c.path, c.name); }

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
    auto text = fs::read_document(journal, fs::kProfileJournalLimit);
    if (!text.has_value()) return std::unexpected(std::move(text.error()).context(fmt::format("lendo journal {}", journal)));
    if (text->empty()) return std::vector<Change>{};  // nothing was written into it
    return with_context(parse_journal(*text), fmt::format("lendo journal {}", journal));
}

// Imports and undos of one journal take turns on this lock; its file goes
// when the run is done, removed while still held.
class JournalClaim {
public:
    static Result<JournalClaim> take(std::string_view journal) {
        auto lock = platform::FileLock::acquire(std::string(journal) + ".lock", platform::FileLock::Kind::Exclusive);
        if (!lock.has_value()) return std::unexpected(std::move(lock.error()));
        return JournalClaim(std::move(*lock));
    }
    JournalClaim(JournalClaim&&) = default;
    JournalClaim& operator=(JournalClaim&&) = delete;
    ~JournalClaim() { lock_.release_removing(); }

private:
    explicit JournalClaim(platform::FileLock lock) : lock_(std::move(lock)) {}
    platform::FileLock lock_;
};

// The last component of a stored name: a profile never names a file outside
// its own companion folder.
std::string stored_leaf(std::string_view stored) {
    std::string leaf = winpath::file_name(stored);
    if (leaf == "." || leaf == "..") return "";
    return leaf;
}

// A value to point at a file the import copied (WallPaper, a Fonts value).
struct Pointing {
    Change change;
    std::vector<uint8_t> data;
};

// Writes the values that point at the files the import copied, their old
// data joining the journal first; a value already holding its data is left
// alone. Each key is read once and the values are written in one commit; a
// failed write goes to errors.
Status point_values_at(std::vector<Pointing> pointings, std::string_view journal, std::vector<Change>& entries,
                       std::vector<std::string>& errors) {
    registry::KeyCache live;
    registry::Changes changes;
    std::vector<const Change*> written;  // the change behind each outcome
    bool grew = false;
    for (Pointing& p : pointings) {
        Change& c = p.change;
        auto place = registry::Place::parse(c.hive, c.path, kView);
        if (!place.has_value()) {
            errors.push_back(fmt::format("{}: {}", entry_name(c), place.error().message()));
            continue;
        }
        c.new_hex = to_hex(p.data);
        c.old_type = 0;
        c.old_hex.clear();
        c.missing_key = true;
        if (const registry::RegValue* now = live.value(*place, c.name)) {
            if (now->vtype == c.new_type && now->data == p.data) continue;
            c.old_type = now->vtype;
            c.old_hex = to_hex(now->data);
            c.missing_key = false;
        }
        grew = merge_into(entries, c) || grew;
        changes.set_value(*place, c.name, c.new_type, p.data);
        written.push_back(&c);
    }
    if (grew) KX_TRY(save_journal(journal, entries));
    const std::vector<Status> outcomes = changes.commit();
    for (size_t i = 0; i < outcomes.size(); ++i)
        if (!outcomes[i].has_value())
            errors.push_back(fmt::format("{}: {}", entry_name(*written[i]), outcomes[i].error().message()));
    return {};
}

// Copies the fonts (beside a different file of a name, never over it) and
// points each of the section's values that names a font's file at the copy,
// so a font stored under a free name is the one used.
void copy_fonts(const SectionSnapshot& s, const std::string& companion, std::vector<Pointing>& pointings) {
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
        const auto target = copy_to_free_name(src, *dir, name);
        if (!target.has_value()) continue;
        for (const auto& v : s.values) {
            if (v.vtype != registry::kSz && v.vtype != registry::kExpandSz) continue;
            const auto stored = from_hex(v.bytes_hex);
            if (!stored.has_value()) continue;
            const std::string text = registry::sz_text(*stored);
            if (!winpath::iequals_ascii(winpath::file_name(text), name) || winpath::iequals_ascii(text, *target))
                continue;
            if (!profile_may_write(s.hive, s.path)) continue;
            pointings.push_back({Change{s.hive, s.path, v.name, 0, "", v.vtype, "", true},
                                 registry::sz_bytes(utf8_lossy(*target))});
        }
    }
}

std::string pictures_folder() {
    auto profile = platform::env_text("USERPROFILE");
    if (!profile.has_value()) return ".";
    return winpath::join(*profile, "Pictures");
}

// Copies the wallpaper (beside a different image of its name, never over
// it) and points WallPaper at the copy.
void copy_wallpapers(const SectionSnapshot& s, const std::string& companion, std::vector<Pointing>& pointings) {
    for (const auto& f : s.files) {
        const std::string leaf = stored_leaf(f.stored);
        if (leaf.empty()) continue;
        const std::string src = winpath::join(companion, leaf);
        if (!fs::exists(src)) continue;
        const std::string folder = pictures_folder();
        if (!fs::create_dirs(folder).has_value()) continue;
        const auto target = copy_to_free_name(src, folder, leaf);
        if (!target.has_value()) continue;
        pointings.push_back({Change{"HKCU", "Control Panel\\Desktop", "WallPaper", 0, "", registry::kSz, "", true},
                             registry::sz_bytes(utf8_lossy(*target))});
    }
}

// The type a value of this number is stored with (above REG_QWORD: binary).
uint32_t written_type(uint32_t vtype) { return vtype > registry::kQword ? registry::kBinary : vtype; }

// A journal given to an undo, read whole: a retired one is refused, and one
// that is not there says why when it was retired.
Result<std::vector<Change>> read_undo_journal(std::string_view journal) {
    auto text = read_picked_file(journal, fs::kProfileJournalLimit);
    if (!text.has_value()) {
        if (was_retired(journal, text.error()))
            return std::unexpected(open_context(journal, Error(std::string(kJournalAlreadyUndone))));
        return std::unexpected(std::move(text.error()));
    }
    // The empty file of a run that stopped before writing anything.
    if (text->empty()) return std::vector<Change>{};
    return parse_journal(*text);
}

}  // namespace

void diff_section_values(const SectionSnapshot& section, std::string_view key_path,
                         const std::vector<SectionValue>& values, ProfileImportPlan& plan) {
    // The key read once for all its values; one that cannot be read holds none.
    registry::Key key;
    if (auto place = registry::Place::parse(section.hive, key_path, kView); place.has_value())
        if (auto read = registry::read_key(*place, 0); read.has_value()) key = std::move(*read);
    for (const auto& v : values) {
        const registry::RegValue* live = key.value(v.name);
        if (live == nullptr) {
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
    const JournalClaim claim = KX_TRY_CTX(JournalClaim::take(journal), "gravando journal {}", journal);
    fs::remove_leftover_temps(parent.empty() ? "." : parent);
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
        // The section's values in one commit, once its journal step is saved;
        // the errors in the order of its values.
        registry::Changes changes;
        std::vector<std::optional<std::string>> refused(writes.size());  // a value that is no change
        for (size_t k = 0; k < writes.size(); ++k) {
            const Change& c = *writes[k];
            auto bytes = decode_hex(c.new_hex);
            if (!bytes.has_value()) {
                refused[k] = fmt::format("{}: {}", c.name, bytes.error().message());
                continue;
            }
            auto place = registry::Place::parse(c.hive, c.path, kView);
            if (!place.has_value()) {
                refused[k] = fmt::format("{}: {}", entry_name(c), place.error().message());
                continue;
            }
            changes.set_value(*place, c.name, c.new_type, *bytes);
        }
        const std::vector<Status> outcomes = changes.commit();
        size_t next = 0;
        for (size_t k = 0; k < writes.size(); ++k) {
            if (refused[k].has_value()) {
                plan.errors.push_back(std::move(*refused[k]));
                continue;
            }
            if (const Status& w = outcomes[next++]; !w.has_value())
                plan.errors.push_back(fmt::format("{}: {}", entry_name(*writes[k]), w.error().message()));
        }
    }

    const std::string companion = companion_folder(path);
    std::vector<Pointing> pointings;
    for (const auto& s : image.sections) {
        if (!all && s.machine_specific) continue;
        if (s.id == "user-fonts") copy_fonts(s, companion, pointings);
        if (s.id == "desktop" || s.id == "wallpaper") copy_wallpapers(s, companion, pointings);
    }
    KX_TRY(point_values_at(std::move(pointings), journal, entries, plan.errors));
    return plan;
}

Result<ProfileUndoReport> undo_profile_import(std::string_view journal, bool dry_run) {
    if (is_retired_journal_name(journal)) return fail("{}", kJournalAlreadyUndone);
    // A real undo holds the journal's lock until it has retired it, so an
    // import never merges into a journal that is being played back. What is
    // not a file is no journal: the read below refuses it, and no lock file
    // is made beside it.
    std::optional<JournalClaim> claim;
    if (!dry_run && fs::is_file(journal)) {
        auto taken = JournalClaim::take(journal);
        if (!taken.has_value()) return std::unexpected(open_context(journal, std::move(taken.error())));
        claim.emplace(std::move(*taken));
    }
    const std::vector<Change> entries = KX_TRY(read_undo_journal(journal));

    // Checked whole before the first change. An import writes only where a
    // profile may: a journal naming any other key was not written by one,
    // and replaying it could change anything.
    struct Step {
        const Change* entry;
        std::vector<uint8_t> old_bytes;
        std::optional<std::vector<uint8_t>> new_bytes;  // none: the import could not have written it
    };
    std::vector<Step> steps;
    for (const auto& c : entries) {
        if (!profile_may_write(c.hive, c.path))
            return fail("{}: chave fora do que um perfil guarda; nada desfeito", entry_name(c));
        Step step{&c, {}, std::nullopt};
        if (!c.missing_key) step.old_bytes = KX_TRY(decode_hex(c.old_hex));
        if (auto b = decode_hex(c.new_hex); b.has_value()) step.new_bytes = std::move(*b);
        steps.push_back(std::move(step));
    }
    if (!dry_run) fs::remove_leftover_temps(winpath::parent(journal).empty() ? "." : winpath::parent(journal));

    // Every live value read (each key once) and weighed first, then what is
    // to be put back done in one commit, its outcomes taken in journal order.
    enum class Found { Back, Changed, Deleted, AsImported };
    std::vector<Found> found;
    registry::KeyCache live;
    registry::Changes changes;
    for (const Step& st : steps) {
        const Change& c = *st.entry;
        auto place = registry::Place::parse(c.hive, c.path, kView);
        const registry::RegValue* now = place.has_value() ? live.value(*place, c.name) : nullptr;
        const bool back = c.missing_key ? now == nullptr
                                        : now != nullptr && now->vtype == c.old_type && now->data == st.old_bytes;
        const bool as_imported = now != nullptr && st.new_bytes.has_value() &&
                                 now->vtype == written_type(c.new_type) && now->data == *st.new_bytes;
        found.push_back(back ? Found::Back : as_imported ? Found::AsImported : now ? Found::Changed : Found::Deleted);
        if (found.back() != Found::AsImported || dry_run) continue;
        if (c.missing_key)
            changes.delete_value(*place, c.name);
        else
            changes.set_value(*place, c.name, c.old_type, st.old_bytes);
    }
    const std::vector<Status> outcomes = changes.commit();

    ProfileUndoReport report;
    std::vector<Change> left;  // what this undo has not undone, for a retry
    bool failed = false;
    size_t next = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Change& c = *steps[i].entry;
        if (found[i] == Found::Back) {
            ++report.undone;
            continue;
        }
        if (found[i] != Found::AsImported) {
            // The user's (or another program's) value since: it stays.
            report.not_undone.push_back(fmt::format("{}: {}", entry_name(c),
                                                    found[i] == Found::Changed
                                                        ? "mudou depois da importação; ficou como está"
                                                        : "foi apagado depois da importação"));
            left.push_back(c);
            continue;
        }
        if (dry_run) {
            ++report.undone;
            continue;
        }
        const Status& done = outcomes[next++];
        if (c.missing_key) {
            // A value gone by the time of the delete is as the undo wants it.
            if (!done.has_value() && !registry::not_found(done.error())) {
                report.not_undone.push_back(fmt::format("{}: não consegui apagar o valor", entry_name(c)));
                left.push_back(c);
                failed = true;
                continue;
            }
            ++report.undone;
            continue;
        }
        if (!done.has_value()) {
            // Ends the undo; the journal keeps this entry and every later one.
            for (size_t k = i; k < steps.size(); ++k) left.push_back(*steps[k].entry);
            std::string text = done.error().message();
            if (auto saved = save_journal(journal, left); !saved.has_value()) text += "; " + saved.error().message();
            return fail(Error(std::move(text)));
        }
        ++report.undone;
    }
    if (dry_run) return report;
    if (failed) {
        KX_TRY(save_journal(journal, left));
        return report;
    }
    if (auto warning = retire_or_warn(journal, [&] { return save_journal(journal, left); }))
        report.warnings.push_back(std::move(*warning));
    return report;
}

}  // namespace kibrax::profile
