// What every backup command shares: reading its arguments, running and
// answering, the stop of the one long job, and the dry-run, history and
// progress conventions of the jobs.
//
// Arguments. A handler reads every argument first, in its table's order,
// with the Args reader of the argument's kind, before any work; the first
// bad one rejects the call with "invalid args `KEY` for command `NAME`: ..."
// (KX_TRY on the reader). No argument has a default on this side:
//
//     text                   c.args.text(key)               absent or null: rejected
//     bool                   c.args.boolean(key)            absent or null: rejected
//                                                            (a missing forReal is never false)
//     unsigned               c.args.unsigned64(key)         absent or null: rejected
//     optional unsigned      c.args.optional_unsigned(key)  absent or null: none
//     optional text          c.args.optional_text(key)      absent or null: none; "" stays ""
//     list of text           c.args.text_list(key)          may be empty
//     list of pairs of text  c.args.pairs(key)              [["a","b"], ...]
//
// Running. The dispatcher's table says how a command runs: Kind::Task runs
// the handler as the command's one job on the blocking pool, Kind::ListTask
// the same but answers [] when the job throws, Kind::Sync on the main thread.
// A handler returns its answer text or an Error; the page sees the error's
// outermost message only (Error::message), so a core's error goes back as it
// is and KX_TRY_CTX adds a phrase only where the command's own text says so.
// An exception leaving a job is the runtime's failure ("task N panicked with
// message ..."), never a normal answer.
//
// Answers. An object built key by key is an nlohmann::json (its keys leave
// sorted): return answer_json(obj). A typed record answered on its own keeps
// its declared order: answer_json(json::to_ordered_value(r)); inside an
// object built key by key it is json::to_value(r) (sorted with it).
//
// Long jobs. The seven long commands (image_apply, image_create,
// packs_export, packs_restore, rescue_folder, volume_create, volume_restore)
// take their stop flag with start_long_job once every check that can refuse
// the call has passed, right before the work itself:
//
//     Answer cmd_packs_export(CommandContext& c) {
//         auto ids = KX_TRY(c.args.text_list("itemIds"));
//         auto dst = KX_TRY(c.args.text("dst"));
//         ...refusals ("nada selecionado", ...) come here, before the stop...
//         LongJob job = start_long_job(/*dry_run=*/false);
//         auto report = KX_TRY(core_export(..., job.stop()));
//         record_job_history(HistoryKind::Transfer, title, ok, detail);
//         return answer_json(json::to_ordered_value(report));
//     }
//
// A real run sets the flag of the long job running now (whatever its kind)
// and becomes the one volume_stop stops. A dry run (forReal false) stops
// nothing: it becomes the one volume_stop stops only when no other long job
// is running. A refused call never reaches start_long_job, so it stops
// nothing either. The job's end gives the slot back (LongJob's destructor),
// so a later dry run can take it.
//
// Dry runs. A core that can run as a dry run gets dry_run = !forReal
// (history_undo: !apply). A dry run records no history entry.
//
// History. A real run that succeeded appends exactly one entry, after the
// core, through record_job_history; when the log cannot be written the line
// "não consegui registrar no histórico: {}" goes to standard error and the
// job answers as if nothing had happened. Sizes in titles are format_bytes
// texts (util/format.h).
//
// Progress. The progress commands emit through a ProgressEmitter made by
// job_progress: its clock starts one second before the job, so the first
// event of a run is never held back by it; the core's own gate still
// applies. The call it held back last goes out when the job ends, so the
// page's bar ends on the job's final numbers.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "history/history.h"
#include "main/dispatcher.h"
#include "main/progress.h"
#include "main/stop_flags.h"
#include "util/error.h"

namespace kibrax::gui {

// The stop of one long job: the flag its core checks, held in JobStopSlot
// while the job runs (unless a dry run found the slot taken).
class LongJob {
public:
    LongJob(LongJob&& other) noexcept : stop_(std::move(other.stop_)) {}
    LongJob& operator=(LongJob&&) = delete;
    LongJob(const LongJob&) = delete;
    ~LongJob();

    // The flag to hand to the core: set when another long job started or
    // volume_stop was called.
    const StopFlag& stop() const { return stop_; }
    bool stopped() const { return stop_->load(); }

private:
    friend LongJob start_long_job(bool dry_run);
    explicit LongJob(StopFlag stop) : stop_(std::move(stop)) {}
    StopFlag stop_;
};

// Takes the stop of a long job (see the header's comment). Throws when
// JobStopSlot's lock is poisoned, so the job fails before any work.
LongJob start_long_job(bool dry_run);

// Outputs. Every path a command writes to (a file or a folder the user
// typed) is checked with require_full_output before anything is written or
// any job stopped; a relative one would land in the process's working
// folder, on no drive the user sees. An output file whose folder is missing
// gets it made, with every missing parent (make_output_folder), as the
// bundle pack does: one way for every output.
Status require_full_output(std::string_view path);
// Fails with "criando {folder}" and the system's cause.
Status make_output_folder(std::string_view file);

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

// The time a long job's progress clock starts at: one second before now.
std::chrono::steady_clock::time_point progress_clock_start();

// The emitter of a progress command's job: events named `event` at least
// `gap` apart on the job's clock, which starts one second in the past.
ProgressEmitter job_progress(AppHandle& app, std::string event, std::chrono::milliseconds gap);

}  // namespace kibrax::gui
