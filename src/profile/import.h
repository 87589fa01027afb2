// The receiving side of a settings profile: what it would change here (the
// plan), the import with its journal, and the undo from that journal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "profile/profile_format.h"
#include "util/error.h"
#include "util/json.h"

namespace kibrax::profile {

// One registry value an import changes: a plan entry and a journal entry.
struct Change {
    std::string hive;
    std::string path;
    std::string name;
    uint32_t old_type = 0;  // 0 with old_hex "" when there was no readable value
    std::string old_hex;
    uint32_t new_type = 0;
    std::string new_hex;
    bool missing_key = false;  // no live value before: undo deletes it
    bool operator==(const Change&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("Change", field("hive", &Change::hive), field("path", &Change::path),
                      field("name", &Change::name), field("old_type", &Change::old_type),
                      field("old_hex", &Change::old_hex), field("new_type", &Change::new_type),
                      field("new_hex", &Change::new_hex), field("missing_key", &Change::missing_key));
    }
};

struct ProfileImportPlan {
    std::vector<Change> changes;
    std::vector<std::string> skipped_sections;  // titles of the machine-specific sections left out
    std::vector<std::string> errors;            // per-value problems of a real import
    std::string journal;                        // a real import's journal path
    uint64_t changed = 0;
    uint64_t unchanged = 0;
    bool dry_run = true;
};

// Compares the profile with the live registry; never fails (an unreadable
// value is a change with missing_key).
ProfileImportPlan plan_profile_import(const ProfileImage& image, bool all);
// Appends the differences of one list of stored values under key_path.
void diff_section_values(const SectionSnapshot& section, std::string_view key_path,
                         const std::vector<SectionValue>& values, ProfileImportPlan& plan);

// Whether an import may write under this key: HKCU and the key of a section
// of the catalogue, or a direct subkey of a section captured with subkeys.
bool profile_may_write(std::string_view hive, std::string_view path);

// Reads the profile, plans, and in a real run writes the journal (merged
// into one not yet undone, each value keeping its earliest old data) before
// the first change and again before each section's values, then the values
// and the font and wallpaper files (each beside a different file of its
// name, never over it; WallPaper and the Fonts values that name a font point
// at its copy, journaled first). Values outside what a profile may hold and
// values that fail (WallPaper and Fonts too) go to `errors`. The journal's
// lock is held throughout and removed when done.
// Errors: read_profile's, "criando pasta do journal {}", "lendo journal {}",
// "gravando journal {}".
Result<ProfileImportPlan> import_profile(std::string_view path, bool all, bool dry_run, std::string_view journal);

// What an undo did: the entries now as they were before the import (put
// back now, or found so already), and those it left alone, each
// "{hive}\{path}::{name}: {reason}".
struct ProfileUndoReport {
    uint64_t undone = 0;
    std::vector<std::string> not_undone;
    std::vector<std::string> warnings;  // the undo is done; something beside it is not
};

// Puts back every journal entry whose value is still what the import left
// (deletes the values that were missing); a value changed or deleted since is
// left as it is and reported in not_undone. The journal is checked whole
// (its reading, every key, every old value's data) before the first change.
// An undo that handled every entry retires the journal (renamed to
// "{journal}.undone", or ".undone-N" beside earlier ones), so a later import
// records what is there then; a journal that cannot be retired is a warning,
// and is first written down to the entries left alone, so a retry changes
// nothing already undone. An undo that failed part-way (a value that cannot
// be deleted, or a write that fails, which ends it) writes the journal down
// to the entries it has not undone before it answers, for a retry. A real
// undo holds the journal's lock ("{journal}.lock", removed when done).
// Errors: "este registro já foi revertido" (a retired journal given),
// read_picked_file's ("abrir {}" over os error 2 for a journal that is not
// there, over "este registro já foi revertido" when it was retired), the JSON
// reader's message, "{hive}\{path}::{name}: chave fora do que um perfil
// guarda; nada desfeito", the hexadecimal decoding text, the first failing
// write.
Result<ProfileUndoReport> undo_profile_import(std::string_view journal, bool dry_run);

// The bytes of a hexadecimal text (either case): "Odd number of digits" or
// "Invalid character '{}' at position {}".
Result<std::vector<uint8_t>> decode_hex(std::string_view hex);

// The journal's text and its strict reading.
std::string journal_text(const std::vector<Change>& changes);
Result<std::vector<Change>> parse_journal(std::string_view text);

}  // namespace kibrax::profile
