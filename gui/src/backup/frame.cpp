// The shared frame of the backup commands.
#include "backup/frame.h"

#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/winpath.h"
#include "transfer/destination.h"

namespace kibrax::gui {

LongJob::~LongJob() {
    // Gives the slot back, so that a dry run started later may take it. A
    // poisoned slot is left as it is.
    if (stop_) (void)JobStopSlot.clear_own(stop_);
}

LongJob start_long_job(bool dry_run) {
    if (!dry_run) return LongJob(new_job_stop());
    StopFlag fresh = make_stop_flag();
    // A dry run never stops a job that changes things; it is stoppable by
    // volume_stop only when it is the one long job running.
    if (!JobStopSlot.install_if_empty(fresh).has_value()) throw std::runtime_error("PoisonError { .. }");
    return LongJob(std::move(fresh));
}

Status require_full_output(std::string_view path) {
    // A host path ("/tmp/x") is a full path of this build.
    if (fs::is_host_path(path)) return {};
    return transfer::require_full_destination(path);
}

Status make_output_folder(std::string_view file) {
    const std::string folder = winpath::parent(file);
    if (folder.empty() || fs::is_dir(folder)) return {};
    KX_TRY_CTX(fs::create_dirs(folder), "criando {}", folder);
    return {};
}

std::string history_failure_text(const Error& error) {
    return fmt::format("não consegui registrar no histórico: {}", error.message());
}

void report_history_failure(const Error& error) {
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
    static std::mutex lock;
    return lock;
}

std::chrono::steady_clock::time_point progress_clock_start() {
    return std::chrono::steady_clock::now() - std::chrono::seconds(1);
}

ProgressEmitter job_progress(AppHandle& app, std::string event, std::chrono::milliseconds gap) {
    return ProgressEmitter(app, std::move(event), gap, progress_clock_start());
}

}  // namespace kibrax::gui
