// The process-wide cancel flags and stop slots: the only state commands share.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace kibrax::gui {

// A stop flag of one run: false when made, only ever set to true.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

StopFlag make_stop_flag();

// A mutex around the flag of the one receiver, sender or long job that runs.
// A holder that fails inside the lock leaves it poisoned, as the original
// runtime's locks do; every user says what it does then.
class StopSlot {
public:
    // Stores `fresh`, setting the flag it replaces. False when poisoned
    // (nothing is changed then).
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
    std::mutex mutex_;
    bool poisoned_ = false;
    StopFlag flag_;
};

extern std::atomic<bool> TransferCancel;
extern std::atomic<bool> MoveCancel;
extern StopSlot ReceiverStopSlot;
extern StopSlot SenderStopSlot;
extern StopSlot JobStopSlot;

// The stop flag of a new long job of the backup commands: installed in
// JobStopSlot, stopping the long job started before. Throws when the slot's
// lock is poisoned, so the job fails abnormally before doing any work.
// The backup commands take it through backup/frame.h (start_long_job).
StopFlag new_job_stop();

}  // namespace kibrax::gui
