// Throttled progress events.
#include "main/progress.h"

#include <nlohmann/json.hpp>

#include "util/json.h"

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
    : ProgressThrottle(
          gap, [&app, event = std::move(event)](const std::string& payload) { app.emit(event, payload); },
          last_sent, std::move(clock)) {}

bool ProgressEmitter::offer(const nlohmann::ordered_json& payload) {
    return offer_text(kibrax::json::dump_compact(payload));
}

bool ProgressEmitter::offer(const nlohmann::json& payload) {
    return offer_text(kibrax::json::dump_compact(payload));
}

CopyProgressThrottle::CopyProgressThrottle(std::chrono::nanoseconds gap, Send send)
    : ProgressThrottle(gap, std::move(send), progress_now() - std::chrono::seconds(1)) {}

}  // namespace kibrax::gui
