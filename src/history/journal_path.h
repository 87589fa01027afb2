// Where a run keeps its journal: "{prefix}{slug}-{seconds}.json" in the
// journal folder ("move-" for a program, "folder-" for a user folder), never
// a name another move already holds; and where an undone journal goes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kibrax {

// Every character that is not alphabetic or numeric by its Unicode
// properties becomes one "-" (accented and non-Latin letters stay).
std::string slug_name(std::string_view text);
// slug_name with the outer "-" trimmed and the rest lower-cased (full Unicode).
std::string journal_slug(std::string_view name);

// folder\{prefix}{slug}-{seconds}.json, where prefix is "move-" or "folder-"
// (with "kibrax-" before it in a fallback folder). When that journal or its
// ".files" folder already exists (another move with the same slug in the
// same second), "-2", "-3", ... is added before ".json" until the name is free.
std::string unique_journal_path(std::string_view folder, std::string_view prefix, std::string_view name,
                                uint64_t seconds);

// The same name, claimed: created empty with an exclusive create, so that two
// moves started in the same second (in this process or another) never share
// a journal; a name taken meanwhile makes it go on to the next. Fails with
// the system's error when the folder does not take a new file.
Result<std::string> claim_journal_path(std::string_view folder, std::string_view prefix, std::string_view name,
                                       uint64_t seconds);

// Whether a run's journal name is claimed on disk: a real run claims it, a
// simulation only names it.
enum class JournalClaim { NameOnly, Claim };
// The journal of a run about to start, kind "move" or "folder": the name
// "{kind}-" gives in the data folder's journal folder (journal_dir), or
// "kibrax-{kind}-" gives in fallback when that folder cannot be made. A
// claimed name is tried in the journal folder, then in fallback; when
// neither takes a new file the unclaimed name comes back, whose write then
// fails with its own message.
std::string run_journal_path(std::string_view kind, std::string_view name, std::string_view fallback,
                             uint64_t seconds, JournalClaim claim);
// Removes a claimed journal that nothing was written into (a move that
// stopped before its first change).
void release_journal_claim(std::string_view path);

// Moves an undone journal aside as "{journal}.undone" (".undone-2", ... when
// that name is taken), never over one retired before, so that nothing takes
// it for a journal still to undo. Answers the name it took; fails with the
// system's error, or "{} journals desfeitos já guardados" when every name is.
Result<std::string> retire_journal(std::string_view journal);
// The name retire_journal gives: ending in ".undone" or ".undone-N".
bool is_retired_journal_name(std::string_view path);
// True when a journal could not be read (read_error) because an undo
// retired it: it is gone and its ".undone" stands beside it.
bool was_retired(std::string_view journal, const Error& read_error);
// Retires an undone journal. When that fails the undo stands all the same:
// save_left (when given) writes the journal down to what was left alone, so
// a retry repeats nothing, and the answer is the warning to report
// ("não consegui retirar o registro {}: {}", with save_left's failure after).
std::optional<std::string> retire_or_warn(std::string_view journal, const std::function<Status()>& save_left);
// "este registro já foi revertido": the refusal of a retired journal.
inline constexpr std::string_view kJournalAlreadyUndone = "este registro já foi revertido";

}  // namespace kibrax
