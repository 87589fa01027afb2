// Throttled progress events.
#include "main/progress.h"

#include <nlohmann/json.hpp>

namespace kibrax::gui {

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
    : gap_(gap), send_(std::move(send)), last_(std::chrono::steady_clock::now() - std::chrono::seconds(1)) {}

void CopyProgressThrottle::operator()(const transfer::CopyProgress& progress) {
    const auto now = std::chrono::steady_clock::now();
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
    last_ = std::chrono::steady_clock::now();
    send_(*held_);
    held_.reset();
}

}  // namespace kibrax::gui
