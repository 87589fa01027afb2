// The history entries of the commands.
#include "main/job_history.h"

#include <cstdio>

#include <fmt/format.h>

namespace kibrax::gui {

// Records what a command did in the history and turns a failed write into one line on standard
// error, so the caller gets an empty optional, not an error.
std::string history_failure_text(const Error& error) {
    return fmt::format("não consegui registrar no histórico: {}", error.message());
}

void report_history_failure(const Error& error) {
    // The line feed is joined first so that a single fputs call writes the whole line.
    const std::string line = history_failure_text(error) + "\n";
    std::fputs(line.c_str(), stderr);
}

std::optional<Entry> record_job_history(HistoryKind kind, std::string title, bool ok, nlohmann::json detail,
                                        std::optional<Undo> undo) {
    Result<Entry> recorded = record_history(kind, std::move(title), ok, std::move(detail), std::move(undo));
    if (!recorded.has_value()) {
        report_history_failure(recorded.error());
        return std::nullopt;
    }
    return std::move(*recorded);
}

std::mutex& undo_lock() {
    // One mutex for the process, made on first use; it is not recursive, so a holder must not lock
    // it again.
    static std::mutex lock;
    return lock;
}

}  // namespace kibrax::gui
