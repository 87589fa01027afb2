// The frame of the long jobs: the commands whose work grows with what they
// copy, move, image or restore (image_create, image_apply, volume_create,
// volume_restore, packs_export, packs_restore, rescue_folder, apply_bundle,
// rollback_journal, start_transfer, move_run). Each runs its core inside
// run_long_job, which holds the job's stop while the core runs and sends
// its progress events; gui/src/README.md tells how a command travels.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "main/progress.h"
#include "main/stop_flags.h"
#include "shell/bridge.h"
#include "util/stop_token.h"

namespace kibrax::gui {

// The Stop button that ends a job, and so how the job takes its stop.
enum class StopBy {
    // The backup screens' Stop (volume_stop, JobStopSlot): one such job at a
    // time. A real run stops the one running before it; a dry run stops
    // nothing and is the one volume_stop stops only when no other such job
    // runs.
    VolumeStop,
    // The bundle pane's Stop (bundle_stop, BundleStops).
    BundleStop,
    // The copy screen's Stop (cancel_transfer, TransferStops).
    CancelTransfer,
    // The move screen's Stop (cancel_move, MoveStops).
    CancelMove,
};

struct LongJobSpec {
    StopBy stop_by = StopBy::VolumeStop;
    // A run that changes nothing (forReal false); only VolumeStop reads it.
    bool dry_run = false;
    // The name of the job's progress events; empty: the job sends none.
    std::string event;
    std::chrono::milliseconds gap = kProgressGap;
};

// One long job while it runs. Its stop is taken when it is made, once every
// check that can refuse the call has passed (a refused call stops nothing),
// and a stop sent after the job's call reaches it even when it is made
// later. A stop of one kind never ends a job of another kind.
class LongJob {
public:
    // Throws std::runtime_error("PoisonError { .. }") when JobStopSlot's
    // lock is poisoned, so the job fails before any work.
    LongJob(AppHandle& app, const LongJobSpec& spec);
    // Sends the progress event held back last, then gives the stop back, so
    // that a dry run started later may take the slot.
    ~LongJob();
    LongJob(const LongJob&) = delete;
    LongJob& operator=(const LongJob&) = delete;

    // What the core reads.
    StopToken stop() const { return *flag_; }
    bool stopped() const { return flag_->load(); }
    // The job's progress events; asking a job without an event is a bug.
    ProgressEvents& progress();

private:
    StopFlag flag_;
    StopSlot* slot_ = nullptr;
    StopGroup* group_ = nullptr;
    std::optional<ProgressEvents> events_;
};

// Runs work(job) as one long job and answers what work answers. The stop is
// held and the progress events are open exactly while work runs; the event
// held back last goes out before run_long_job returns, so the page's bar
// ends on the job's final numbers whether the core completed, failed or was
// stopped.
template <class Work>
auto run_long_job(AppHandle& app, const LongJobSpec& spec, Work&& work) {
    LongJob job(app, spec);
    return std::forward<Work>(work)(job);
}

}  // namespace kibrax::gui
