// Throttled progress events of long jobs. One rule for all of them: the
// first call of a run goes out, a later call that comes less than `gap`
// after the last one sent is held back, and the end of the run (finish(),
// or the destructor) sends the call held back last; so the last event of
// every job carries its final numbers, whether it completed, failed or
// was stopped.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "main/dispatcher.h"
#include "transfer/copy_tree.h"

namespace kibrax::gui {

// The clock that times progress events and the copies behind them: the
// steady clock, or one a test sets (empty: back to the steady clock).
std::chrono::steady_clock::time_point progress_now();
void set_progress_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);

// The throttle itself, over any payload. Safe to offer from several
// threads; payloads are sent in the order they were offered.
template <class Payload>
class ProgressThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Send = std::function<void(const Payload&)>;

    // last_sent: the time of a call taken as already sent (the long jobs
    // start their clock one second before the job); none: the first call
    // always goes out.
    ProgressThrottle(std::chrono::nanoseconds gap, Send send,
                     std::optional<std::chrono::steady_clock::time_point> last_sent, Clock clock = progress_now)
        : gap_(gap), send_(std::move(send)), clock_(std::move(clock)), last_(last_sent) {}
    ~ProgressThrottle() { finish(); }
    ProgressThrottle(const ProgressThrottle&) = delete;
    ProgressThrottle& operator=(const ProgressThrottle&) = delete;

    // Sends the payload, or holds it back when it comes too soon; true
    // when it was sent.
    bool offer(const Payload& payload) {
        std::lock_guard lock(mutex_);
        const auto now = clock_();
        if (last_.has_value() && now - *last_ < gap_) {
            held_ = payload;
            return false;
        }
        last_ = now;
        held_.reset();
        send_(payload);
        return true;
    }

    // Sends the payload at once, whatever the gap (a change the page must
    // show now, such as a run entering its next phase).
    void send_now(const Payload& payload) {
        std::lock_guard lock(mutex_);
        last_ = clock_();
        held_.reset();
        send_(payload);
    }

    // Sends the payload held back last, if any; the run is over.
    void finish() {
        std::lock_guard lock(mutex_);
        if (!held_.has_value()) return;
        last_ = clock_();
        send_(*held_);
        held_.reset();
    }

private:
    std::chrono::nanoseconds gap_;
    Send send_;
    Clock clock_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::optional<Payload> held_;
};

// Progress events named `event` with a JSON payload, sent to the page.
class ProgressEmitter : public ProgressThrottle<std::string> {
public:
    ProgressEmitter(AppHandle& app, std::string event, std::chrono::milliseconds gap,
                    std::optional<std::chrono::steady_clock::time_point> last_sent = std::nullopt,
                    Clock clock = progress_now);

    bool offer(const nlohmann::ordered_json& payload);
    bool offer(const nlohmann::json& payload);
    bool offer_text(const std::string& payload_json) { return ProgressThrottle::offer(payload_json); }
    void send_now(const nlohmann::json& payload);
};

// The throttle of a copy's or a move's progress, on the progress clock
// started one second early; the copy is written out only when it is sent.
class CopyProgressThrottle : public ProgressThrottle<transfer::CopyProgress> {
public:
    CopyProgressThrottle(std::chrono::nanoseconds gap, Send send);
    void operator()(const transfer::CopyProgress& progress) { offer(progress); }
};

}  // namespace kibrax::gui
