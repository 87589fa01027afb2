// Stop flags, slots and groups.
#include "main/stop_flags.h"

#include <algorithm>

namespace kibrax::gui {

StopSlot ReceiverStopSlot;
StopSlot SenderStopSlot;
StopSlot JobStopSlot;
StopGroup BundleStops;
StopGroup TransferStops;
StopGroup MoveStops;

namespace {
// One number per thread: a job that registers its flag on another thread needs a CallScope there,
// or it counts as outside any call.
thread_local uint64_t this_call = 0;

// A stop sent after the call that is now registering its flag.
bool stopped_after(uint64_t last_stop) {
    // If call 7 starts a job and stop call 9 runs before the flag is registered, 7 < 9 sets the
    // flag on arrival. A start from call 10 is left running.
    const uint64_t call = current_call();
    return call != 0 && call < last_stop;
}
}  // namespace

uint64_t current_call() { return this_call; }

CallScope::CallScope(uint64_t call) : previous_(this_call) { this_call = call; }
CallScope::~CallScope() { this_call = previous_; }

StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Reads last_stop_, so the caller must hold mutex_.
bool StopSlot::stopped_since_call() const { return stopped_after(last_stop_); }

bool StopSlot::install(const StopFlag& fresh) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    // Set before it is replaced, because afterwards the slot can no longer reach that run.
    if (flag_) flag_->store(true);
    flag_ = fresh;
    if (stopped_since_call()) fresh->store(true);
    return true;
}

std::optional<bool> StopSlot::install_if_empty(const StopFlag& fresh) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    // Comes before the check for a held flag, so fresh may be set even when the answer is false.
    if (stopped_since_call()) fresh->store(true);
    if (flag_) return false;
    flag_ = fresh;
    return true;
}

std::optional<bool> StopSlot::take() {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    // Recorded even when the slot is empty, for a job still on its way. The maximum keeps a stop
    // handled late from lowering the mark.
    last_stop_ = std::max(last_stop_, current_call());
    StopFlag old = std::move(flag_);
    flag_.reset();
    if (!old) return false;
    old->store(true);
    return true;
}

bool StopSlot::clear_own(const StopFlag& own) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    // A replaced run that ends late finds another pointer here and leaves its successor's flag in
    // place.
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
    last_stop_ = 0;
}

void StopGroup::join(const StopFlag& flag) {
    std::lock_guard lock(mutex_);
    if (stopped_after(last_stop_)) flag->store(true);
    flags_.push_back(flag);
}

void StopGroup::leave(const StopFlag& flag) {
    std::lock_guard lock(mutex_);
    std::erase_if(flags_, [&](const StopFlag& f) { return f.get() == flag.get(); });
}

void StopGroup::stop_all() {
    std::lock_guard lock(mutex_);
    last_stop_ = std::max(last_stop_, current_call());
    for (const StopFlag& f : flags_) f->store(true);
}

void StopGroup::reset_for_tests() {
    std::lock_guard lock(mutex_);
    flags_.clear();
    last_stop_ = 0;
}

}  // namespace kibrax::gui
