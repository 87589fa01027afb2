// Cancel flags and stop slots.
#include "main/stop_flags.h"

#include <stdexcept>

namespace kibrax::gui {

std::atomic<bool> TransferCancel{false};
std::atomic<bool> MoveCancel{false};
StopSlot ReceiverStopSlot;
StopSlot SenderStopSlot;
StopSlot JobStopSlot;

StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

bool StopSlot::install(const StopFlag& fresh) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    if (flag_) flag_->store(true);
    flag_ = fresh;
    return true;
}

std::optional<bool> StopSlot::install_if_empty(const StopFlag& fresh) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    if (flag_) return false;
    flag_ = fresh;
    return true;
}

std::optional<bool> StopSlot::take() {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    StopFlag old = std::move(flag_);
    flag_.reset();
    if (!old) return false;
    old->store(true);
    return true;
}

bool StopSlot::clear_own(const StopFlag& own) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    if (flag_ && flag_.get() == own.get()) flag_.reset();
    return true;
}

StopFlag StopSlot::peek() {
    std::lock_guard lock(mutex_);
    return flag_;
}

void StopSlot::poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
}

void StopSlot::reset_for_tests() {
    std::lock_guard lock(mutex_);
    poisoned_ = false;
    flag_.reset();
}

StopFlag new_job_stop() {
    StopFlag fresh = make_stop_flag();
    if (!JobStopSlot.install(fresh))
        throw std::runtime_error("PoisonError { .. }");
    return fresh;
}

}  // namespace kibrax::gui
