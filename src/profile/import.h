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
// name, never over it; WallPaper names the wallpaper's copy). Values
// outside what a profile may hold and values that fail go to `errors`.
// Errors: read_profile's, "criando pasta do journal {}", "lendo journal {}",
// "gravando journal {}".
Result<ProfileImportPlan> import_profile(std::string_view path, bool all, bool dry_run, std::string_view journal);

// Puts every journal entry back (deletes the values that were missing) and
// answers how many were handled. A real undo that handled every entry
// retires the journal (renamed to "{journal}.undone", or ".undone-N" beside
// earlier ones), so a later import records what is there then; one that
// failed leaves it for a retry. A journal naming a key profile_may_write
// refuses is refused whole, before any write. Errors: read_picked_file's (a
// journal that is not there, as before any import or after an undo, is
// "abrir {}" over os error 2), the JSON reader's message, "{hive}\{path}::
// {name}: chave fora do que um perfil guarda; nada desfeito", the hexadecimal
// decoding text, the first failing write, "retirando journal {}".
Result<uint64_t> undo_profile_import(std::string_view journal, bool dry_run);

// The bytes of a hexadecimal text (either case): "Odd number of digits" or
// "Invalid character '{}' at position {}".
Result<std::vector<uint8_t>> decode_hex(std::string_view hex);

// The journal's text and its strict reading.
std::string journal_text(const std::vector<Change>& changes);
Result<std::vector<Change>> parse_journal(std::string_view text);

}  // namespace kibrax::profile
