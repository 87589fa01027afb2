// The long-job frame: the stop of each kind of job and its progress.
#include "main/long_job.h"

#include <stdexcept>

namespace kibrax::gui {

namespace {

StopGroup& group_of(StopBy by) {
    switch (by) {
        case StopBy::BundleStop: return BundleStops;
        case StopBy::CancelTransfer: return TransferStops;
        case StopBy::CancelMove: return MoveStops;
        case StopBy::VolumeStop: break;
    }
    throw std::logic_error("a job stopped by volume_stop has no group");
}

[[noreturn]] void poisoned() { throw std::runtime_error("PoisonError { .. }"); }

}  // namespace

LongJob::LongJob(AppHandle& app, const LongJobSpec& spec) : flag_(make_stop_flag()) {
    // Everything that can fail comes before the stop is taken: a job that
    // fails to start leaves no flag behind in a slot or group.
    if (!spec.event.empty()) events_.emplace(app, spec.event, spec.gap);
    if (spec.stop_by == StopBy::VolumeStop) {
        if (!spec.dry_run) {
            if (!JobStopSlot.install(flag_)) poisoned();
        } else if (!JobStopSlot.install_if_empty(flag_).has_value()) {
            poisoned();
        }
        slot_ = &JobStopSlot;
    } else {
        group_ = &group_of(spec.stop_by);
        group_->join(flag_);
    }
}

LongJob::~LongJob() {
    if (events_.has_value()) events_->finish();
    // A slot another job took meanwhile stays that job's; a poisoned one is
    // left as it is.
    if (slot_ != nullptr) (void)slot_->clear_own(flag_);
    if (group_ != nullptr) group_->leave(flag_);
}

ProgressEvents& LongJob::progress() {
    if (!events_.has_value()) throw std::logic_error("this long job sends no progress events");
    return *events_;
}

}  // namespace kibrax::gui
