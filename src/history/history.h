// The history log "history.jsonl": one compact JSON entry per line, the
// persistent record of the operations that changed the machine.
//
// Appends from several threads or processes never interleave: each line is
// one write on an append-only descriptor under a shared lock; a prune takes
// the lock exclusively and replaces the file through a temporary file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/json.h"

namespace kibrax {

enum class HistoryKind { Move, Unmove, Image, Volume, Clean, Transfer, Profile, Keys };

constexpr std::array<json::EnumName<HistoryKind>, 8> json_enum_names(HistoryKind) {
    return {{{HistoryKind::Move, "move"},
             {HistoryKind::Unmove, "unmove"},
             {HistoryKind::Image, "image"},
             {HistoryKind::Volume, "volume"},
             {HistoryKind::Clean, "clean"},
             {HistoryKind::Transfer, "transfer"},
             {HistoryKind::Profile, "profile"},
             {HistoryKind::Keys, "keys"}}};
}

struct Undo {
    std::string kind;     // "unmove" is the one kind the undo command carries out
    std::string journal;  // absolute path of the journal the undo reads

    static constexpr auto json_record() {
        return json::record("Undo", json::field("kind", &Undo::kind), json::field("journal", &Undo::journal));
    }
};

struct Entry {
    std::string id;       // "{secs}-{nanos:09}"
    uint64_t ts = 0;      // Unix seconds
    HistoryKind kind = HistoryKind::Move;
    std::string title;
    bool ok = false;
    nlohmann::json detail;  // null when the caller has none
    std::optional<Undo> undo;

    static constexpr auto json_record() {
        using namespace json;
        return record("Entry", field("id", &Entry::id), field("ts", &Entry::ts), field("kind", &Entry::kind),
                      field("title", &Entry::title), field("ok", &Entry::ok),
                      defaulted("detail", &Entry::detail), field("undo", &Entry::undo));
    }
};

struct PruneResult {
    uint64_t removed = 0;    // entries older than the cut
    uint64_t discarded = 0;  // unreadable lines dropped: none, they are kept
    uint64_t kept = 0;       // entries kept
};

std::string_view history_kind_str(HistoryKind kind);
// The kind as the user reads it ("mover programa", "chaves do produto", ...).
std::string_view history_kind_label(HistoryKind kind);
std::string history_entry_id(uint64_t unix_seconds);

// The compact line of an entry (without its line feed), keys in the order
// id, ts, kind, title, ok, detail, undo; detail's object keys sorted.
std::string entry_line(const Entry& entry);
// One line read strictly; nothing when it is not an entry.
std::optional<Entry> parse_entry_line(std::string_view line);

// Appends an entry stamped now. Fails with "criar {}", "montar a linha do
// histórico", "abrir {}" or "gravar no histórico"; callers print
// "não consegui registrar no histórico: {}" and carry on.
Result<Entry> record_history(HistoryKind kind, std::string title, bool ok,
                             nlohmann::json detail, std::optional<Undo> undo);
Status history_append(const Entry& entry);

// Every reader takes the log's lines one way: a line that is blank, not
// UTF-8 (a write cut short mid-character) or not an entry is skipped, and
// the lines after it are read. No reader holds more of the log than a block
// and one line.
//
// Newest first, at most limit entries (0: all), a limit read from the end of
// the log. Never fails.
std::vector<Entry> history_read(size_t limit);
// Each entry, oldest first.
void history_visit(const std::function<void(Entry&&)>& fn);
// The newest entries as history_read gives them, read from the end of the
// log and no further back than max_bytes. Never fails.
std::vector<Entry> history_read_tail(size_t limit, uint64_t max_bytes);
std::optional<Entry> history_find(std::string_view id);
// The entry that records having undone entry `id` (its detail's
// "desfeito"); none when it was never undone.
std::optional<Entry> history_undone_by(std::string_view id);
// The newest entry whose undo reference reads this journal, paths compared
// as Windows compares them.
std::optional<Entry> history_find_by_journal(std::string_view journal);
// The counts of the whole log. A record beside it ("history.counts") holds
// the counts of the lines read before, so only lines appended since are
// read; a log rewritten or replaced since is counted from its start.
struct HistoryCounts { uint64_t entries = 0; uint64_t with_undo = 0; };
HistoryCounts history_counts();
// Removes entries older than days; 0 days removes and writes nothing (kept:
// every entry). Lines that do not read as entries are kept in the file, so
// nothing this version cannot read is lost, and none is counted as
// discarded. Fails with "reescrever o histórico".
Result<PruneResult> history_prune(uint64_t days);

}  // namespace kibrax
