// Throttled progress events of long jobs: the first event of a run always
// goes out, every later call that comes less than `gap` after the last event
// sent is dropped (the run's last call included: the command's answer
// carries the final numbers).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "main/dispatcher.h"
#include "transfer/copy_tree.h"

namespace kibrax::gui {

// The clock that times progress events and the copies behind them: the
// steady clock, or one a test sets (empty: back to the steady clock).
std::chrono::steady_clock::time_point progress_now();
void set_progress_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);

class ProgressEmitter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // last_sent: the time of an event taken as already sent (the backup
    // jobs start their clock one second before the job); none: the first
    // call always goes out.
    ProgressEmitter(AppHandle& app, std::string event, std::chrono::milliseconds gap,
                    std::optional<std::chrono::steady_clock::time_point> last_sent = std::nullopt,
                    Clock clock = progress_now);

    // Sends the payload unless it comes too soon; true when it was sent.
    // Safe to call from several threads.
    bool offer(const nlohmann::ordered_json& payload);
    bool offer(const nlohmann::json& payload);
    bool offer_text(const std::string& payload_json);

private:
    AppHandle& app_;
    std::string event_;
    std::chrono::milliseconds gap_;
    Clock clock_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// The throttle of a copy's or a move's progress events: the first call goes
// out, a later one less than `gap` after the last one sent is held back, and
// finish() sends the last call when it was held back, so that the page
// always sees where the copy ended (completed or stopped).
class CopyProgressThrottle {
public:
    using Send = std::function<void(const transfer::CopyProgress&)>;
    CopyProgressThrottle(std::chrono::nanoseconds gap, Send send);
    void operator()(const transfer::CopyProgress& progress);
    void finish();

private:
    std::chrono::nanoseconds gap_;
    Send send_;
    std::chrono::steady_clock::time_point last_;
    std::optional<transfer::CopyProgress> held_;
};

}  // namespace kibrax::gui
