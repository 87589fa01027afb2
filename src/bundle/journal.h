// The apply journal "kibrax/journal/1": every change an apply made, in the
// order made, so that a rollback can undo them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bundle/plan.h"
#include "util/error.h"
#include "util/json.h"

namespace kibrax::bundle {

inline constexpr std::string_view kJournalSchema = "kibrax/journal/1";

// A registry value before the apply: its type, then its bytes as hexadecimal.
using PreviousValue = std::pair<uint32_t, std::string>;

struct FileWritten {
    std::string path;
    bool created = false;  // the file did not exist before
    // The digest of what the apply wrote there: a rollback takes the file
    // back only while it is still that (empty in journals from before).
    std::string sha256;
    bool operator==(const FileWritten&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("FileWritten", field("path", &FileWritten::path), field("created", &FileWritten::created),
                      defaulted("sha256", &FileWritten::sha256));
    }
};

struct DirCreated {
    std::string path;
    bool operator==(const DirCreated&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("DirCreated", field("path", &DirCreated::path));
    }
};

struct RegValueSet {
    std::string hive;
    std::string path;
    std::string view = std::string(kDefaultView);
    std::string name;
    std::optional<PreviousValue> previous;  // absent: the value did not exist
    bool operator==(const RegValueSet&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("RegValueSet", field("hive", &RegValueSet::hive), field("path", &RegValueSet::path),
                      defaulted("view", &RegValueSet::view, kDefaultView), field("name", &RegValueSet::name),
                      field("previous", &RegValueSet::previous));
    }
};

struct RegKeyCreated {
    std::string hive;
    std::string path;
    std::string view = std::string(kDefaultView);
    // A key above an item's own that its writes made: another program may
    // put its own keys there later, so a rollback deletes it only when empty.
    bool if_empty = false;
    bool operator==(const RegKeyCreated&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("RegKeyCreated", field("hive", &RegKeyCreated::hive), field("path", &RegKeyCreated::path),
                      defaulted("view", &RegKeyCreated::view, kDefaultView),
                      defaulted("if_empty", &RegKeyCreated::if_empty));
    }
};

// One change of an apply, tagged by "action".
struct Step : std::variant<FileWritten, DirCreated, RegValueSet, RegKeyCreated> {
    using variant::variant;
    static constexpr auto json_tagged() { return kibrax::json::tagged("Step", "action"); }
};

struct Journal {
    std::string schema;
    std::string engine;
    uint64_t created_unix = 0;
    std::string bundle;
    bool dry_run = false;
    std::vector<Step> steps;
    std::vector<std::string> skipped;
    bool operator==(const Journal&) const = default;
    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("Journal", field("schema", &Journal::schema), field("engine", &Journal::engine),
                      field("created_unix", &Journal::created_unix), field("bundle", &Journal::bundle),
                      field("dry_run", &Journal::dry_run), field("steps", &Journal::steps),
                      field("skipped", &Journal::skipped));
    }
};

// A whole journal text by the strict rules ("{message} at line {} column {}").
Result<Journal> deserialize_journal(std::string_view text);
std::string serialize_journal(const Journal& journal);
// Writes the journal beside path and renames it over path, so that a reader
// always finds one whole journal. Fails with "cannot write journal {}".
Status write_apply_journal(const Journal& journal, std::string_view path);
struct ApplyCounts {
    size_t files = 0;   // FileWritten steps
    size_t values = 0;  // RegValueSet steps
};
ApplyCounts apply_counts(const Journal& journal);
// "{} file(s) and {} registry value(s) written" ("would be written" in a dry run).
std::string apply_summary(const Journal& journal);
// Claims path for one apply and writes its first form there in one step:
// the journal is written beside path and put in place only where nothing is
// (never replacing), so that no other apply, running or finished, shares it
// or its backups, and no claimed journal is ever seen empty. An empty file
// there is a claim an older run left without writing into it, taken as
// nothing applied: it is taken over. Fails with "{} already exists" when the
// journal or its backup folder is already there (the claim is given back
// then).
Status claim_apply_journal(const Journal& first, std::string_view path);
// A journal file the user picked, read bounded by fs::kBundleDocumentLimit (a
// device or pipe is refused): "este registro já foi revertido" for a retired one
// ("{journal}.undone", ".undone-N"), "cannot read journal {}", "journal is
// not readable". An empty file is a claim nothing was written into: a
// journal of no steps.
Result<Journal> read_apply_journal(std::string_view path);
// The folder of the former contents an apply keeps: "{journal}.before".
std::string backup_folder(std::string_view journal_path);
// Where the apply keeps the former content of a file it overwrites:
// "{journal}.before\{sha256 of the target path}". The apply records an
// overwritten file under its canonical path, so one file has one backup
// whatever the spelling that reached it.
std::string backup_path(std::string_view journal_path, std::string_view target);

}  // namespace kibrax::bundle
