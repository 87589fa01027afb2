// The history entries of the commands. A real run that succeeded appends
// exactly one entry, after its core, through record_job_history; a dry run
// records none. When the log cannot be written the line "não consegui
// registrar no histórico: {}" goes to standard error and the job answers as
// if nothing had happened. Sizes in titles are format_bytes texts
// (util/format.h).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "history/history.h"
#include "util/error.h"

namespace kibrax::gui {

// "não consegui registrar no histórico: {}" with the error's message.
std::string history_failure_text(const Error& error);
// Prints history_failure_text and a line feed to standard error.
void report_history_failure(const Error& error);

// Appends the one history entry of a real run (record_history); a failure
// is reported on standard error only. The entry, when it was written.
std::optional<Entry> record_job_history(HistoryKind kind, std::string title, bool ok, nlohmann::json detail,
                                        std::optional<Undo> undo = std::nullopt);

// Held by an undo for real from the check that its entry is not undone yet
// to the line that says it is, so that two undos of one move (from the
// history or from the move screen) cannot both pass.
std::mutex& undo_lock();

}  // namespace kibrax::gui
