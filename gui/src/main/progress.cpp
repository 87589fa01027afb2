// Throttled progress events.
#include "main/progress.h"

#include <nlohmann/json.hpp>

namespace kibrax::gui {

namespace {
std::mutex clock_mutex;
std::function<std::chrono::steady_clock::time_point()> test_clock;
}  // namespace

std::chrono::steady_clock::time_point progress_now() {
    std::lock_guard lock(clock_mutex);
    return test_clock ? test_clock() : std::chrono::steady_clock::now();
}

void set_progress_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock) {
    std::lock_guard lock(clock_mutex);
    test_clock = std::move(clock);
}

ProgressEmitter::ProgressEmitter(AppHandle& app, std::string event, std::chrono::milliseconds gap,
                                 std::optional<std::chrono::steady_clock::time_point> last_sent, Clock clock)
    : app_(app), event_(std::move(event)), gap_(gap), clock_(std::move(clock)), last_(last_sent) {}

bool ProgressEmitter::offer_text(const std::string& payload_json) {
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_();
        if (last_.has_value() && now - *last_ < gap_) return false;
        last_ = now;
    }
    app_.emit(event_, payload_json);
    return true;
}

bool ProgressEmitter::offer(const nlohmann::ordered_json& payload) {
    return offer_text(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool ProgressEmitter::offer(const nlohmann::json& payload) {
    return offer_text(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

CopyProgressThrottle::CopyProgressThrottle(std::chrono::nanoseconds gap, Send send)
    : gap_(gap), send_(std::move(send)), last_(progress_now() - std::chrono::seconds(1)) {}

void CopyProgressThrottle::operator()(const transfer::CopyProgress& progress) {
    const auto now = progress_now();
    if (now - last_ < gap_) {
        held_ = progress;
        return;
    }
    last_ = now;
    held_.reset();
    send_(progress);
}

void CopyProgressThrottle::finish() {
    if (!held_.has_value()) return;
    last_ = progress_now();
    send_(*held_);
    held_.reset();
}

}  // namespace kibrax::gui
