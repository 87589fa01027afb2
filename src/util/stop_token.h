// The stop of a run, as every core takes it: a view of a flag that another
// thread may set while the run goes on.
#pragma once

#include <atomic>

namespace kibrax {

// Passed by value. A token made from a flag reads that flag, which must
// outlive the run; a default token never stops. Whoever starts the run owns
// the flag and sets it (the command layer's Stop buttons); the core only
// reads it.
class StopToken {
public:
    StopToken() = default;
    // Implicit, so a caller hands its flag as it is.
    StopToken(const std::atomic<bool>& flag) : flag_(&flag) {}
    // A temporary flag would be gone before anyone could set it.
    StopToken(const std::atomic<bool>&&) = delete;

    // True once the flag was set. A stop publishes nothing but itself, so
    // the read needs no ordering.
    bool stopped() const { return flag_ != nullptr && flag_->load(std::memory_order_relaxed); }
    // False for a token that can never stop (a wait then needs no slices).
    bool can_stop() const { return flag_ != nullptr; }

private:
    const std::atomic<bool>* flag_ = nullptr;
};

}  // namespace kibrax
