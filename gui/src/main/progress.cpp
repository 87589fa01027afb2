// Throttled progress events.
#include "main/progress.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "util/json.h"

namespace kibrax::gui {

namespace {
std::mutex clock_mutex;
std::function<std::chrono::steady_clock::time_point()> test_clock;
}  // namespace

// A test clock is called with clock_mutex held, so it must not call back into these two functions:
// the mutex is not recursive.
std::chrono::steady_clock::time_point progress_now() {
    std::lock_guard lock(clock_mutex);
    return test_clock ? test_clock() : std::chrono::steady_clock::now();
}

void set_progress_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock) {
    std::lock_guard lock(clock_mutex);
    test_clock = std::move(clock);
}

ProgressEvents::ProgressEvents(AppHandle& app, std::string event, std::chrono::milliseconds gap)
    : app_(app), event_(std::move(event)), gap_(gap) {}

bool ProgressEvents::offer(const nlohmann::json& payload) { return offer_text(kibrax::json::dump_compact(payload)); }

bool ProgressEvents::offer(const nlohmann::ordered_json& payload) {
    return offer_text(kibrax::json::dump_compact(payload));
}

bool ProgressEvents::offer_text(std::string payload_json) {
    std::lock_guard lock(mutex_);
    const auto now = progress_now();
    // With a gap of 150 ms and a send at 0, offers at 100 and 140 are held, the second overwriting
    // the first; one at 150 goes out, since 150 < 150 is false.
    if (last_sent_.has_value() && now - *last_sent_ < gap_) {
        held_ = std::move(payload_json);
        return false;
    }
    last_sent_ = now;
    send(std::move(payload_json));
    return true;
}

void ProgressEvents::send_now(const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    // Restarts the gap too, so an offer right after this one is held back.
    last_sent_ = progress_now();
    send(kibrax::json::dump_compact(payload));
}

void ProgressEvents::finish() {
    std::lock_guard lock(mutex_);
    // Sending empties held_, so the destructor's call after an explicit finish() sends nothing
    // twice.
    if (!held_.has_value()) return;
    last_sent_ = progress_now();
    std::string payload = std::move(*held_);
    send(std::move(payload));
}

// Under the lock, so events leave in the order they were offered; whatever
// was held back before is older than this one and is dropped.
void ProgressEvents::send(std::string payload_json) {
    held_.reset();
    // Runs with mutex_ held: an emit that came back into this object would deadlock.
    app_.emit(event_, payload_json);
}

}  // namespace kibrax::gui
