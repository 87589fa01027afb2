// Progress events of the long jobs, under one throttle: the first event of a
// run goes out, a later one that comes less than the gap after the last one
// sent is held back, and the end of the run (finish(), or the destructor)
// sends the one held back last; so the last event of every job carries its
// final numbers, whether it completed, failed or was stopped.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "shell/bridge.h"

namespace kibrax::gui {

// The gap of most progress events.
inline constexpr std::chrono::milliseconds kProgressGap{150};

// The clock that times progress events and the copies behind them: the
// steady clock, or one a test sets (empty: back to the steady clock).
std::chrono::steady_clock::time_point progress_now();
void set_progress_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);

// The progress events of one run, named `event`, sent to the page. Safe to
// offer from several threads; events leave in the order they were offered.
class ProgressEvents {
public:
    ProgressEvents(AppHandle& app, std::string event, std::chrono::milliseconds gap = kProgressGap);
    ~ProgressEvents() { finish(); }
    ProgressEvents(const ProgressEvents&) = delete;
    ProgressEvents& operator=(const ProgressEvents&) = delete;

    // Sends the payload, or holds it back when it comes too soon; true when
    // it was sent.
    bool offer(const nlohmann::json& payload);
    bool offer(const nlohmann::ordered_json& payload);
    bool offer_text(std::string payload_json);
    // Sends the payload at once, whatever the gap (a change the page must
    // show now, such as a run entering its next phase).
    void send_now(const nlohmann::json& payload);
    // Sends the payload held back last, if any: the run is over.
    void finish();

private:
    void send(std::string payload_json);

    AppHandle& app_;
    const std::string event_;
    const std::chrono::milliseconds gap_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_sent_;
    std::optional<std::string> held_;
};

}  // namespace kibrax::gui
