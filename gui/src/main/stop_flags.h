// How a run is stopped: its own flag, held for as long as it runs in the
// slot or group of its kind, set by the stop command of that kind. These
// holders are the only state commands share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kibrax::gui {

// A stop flag of one run: false when made, only ever set to true.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

StopFlag make_stop_flag();

// The place of the page call being run in the order the calls reached the
// dispatcher (on the main thread, so stops and starts are ordered as the
// user made them); 0 outside a call. A stop sent after a job's call reaches
// that job even when its job registers its flag only later.
uint64_t current_call();
// Marks the calls run on this thread while it lives.
class CallScope {
public:
    explicit CallScope(uint64_t call);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    uint64_t previous_;
};

// A mutex around the flag of the one receiver, sender or long job that runs.
// A holder that fails inside the lock leaves it poisoned, as the original
// runtime's locks do; every user says what it does then.
class StopSlot {
public:
    // Stores `fresh`, setting the flag it replaces. False when poisoned
    // (nothing is changed then). In this and install_if_empty, `fresh` is set
    // at once when a stop was sent after the current call.
    bool install(const StopFlag& fresh);
    // Stores `fresh` only when the slot is empty, setting no flag. False when
    // another flag is held; nullopt when poisoned.
    std::optional<bool> install_if_empty(const StopFlag& fresh);
    // Empties the slot and sets the flag it held. Nothing when the slot was
    // empty; nullopt when poisoned.
    std::optional<bool> take();
    // Empties the slot if it still holds this very flag. False when poisoned.
    bool clear_own(const StopFlag& own);
    // The flag held now (tests).
    StopFlag peek();

    // Marks the lock as left by a failed holder (tests).
    void poison();
    void reset_for_tests();

private:
    bool stopped_since_call() const;
    std::mutex mutex_;
    bool poisoned_ = false;
    StopFlag flag_;
    uint64_t last_stop_ = 0;  // the call of the last take()
};

// The flags of every run of one kind that runs now, side by side: starting a
// run stops none of the others, a stop ends them all.
class StopGroup {
public:
    // Adds a run's flag, set at once when a stop was sent after the current call.
    void join(const StopFlag& flag);
    // Takes a run's flag out once it has ended.
    void leave(const StopFlag& flag);
    // Sets the flag of every run in the group.
    void stop_all();
    void reset_for_tests();

private:
    std::mutex mutex_;
    std::vector<StopFlag> flags_;
    uint64_t last_stop_ = 0;
};

// The holders of the process, each stopped by one stop command of the page.
// One run at a time, a start stopping the run before it:
extern StopSlot ReceiverStopSlot;  // net_receive; net_stop
extern StopSlot SenderStopSlot;    // net_send; net_send_stop
extern StopSlot JobStopSlot;       // the backup screens' long jobs; volume_stop
// Runs side by side, one stop ending them all:
extern StopGroup BundleStops;    // apply_bundle, rollback_journal; bundle_stop
extern StopGroup TransferStops;  // start_transfer; cancel_transfer
extern StopGroup MoveStops;      // move_run; cancel_move

}  // namespace kibrax::gui
