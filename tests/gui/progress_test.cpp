// Throttling of progress events.
#include "main/progress.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_app.h"

using namespace kibrax::gui;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class RecordingApp : public kibrax::gui::testing::TestApp {
public:
    void emit(const std::string& event, const std::string& payload) override { sent.emplace_back(event, payload); }
    std::vector<std::pair<std::string, std::string>> sent;
};

// Puts the progress clock at `now` for as long as it lives.
class TestClock {
public:
    explicit TestClock(const Clock::time_point& now) { set_progress_clock_for_tests([&now] { return now; }); }
    ~TestClock() { set_progress_clock_for_tests(nullptr); }
};

// The job's end sends the call held back last, once; a destructor after
// finish() sends nothing more.
TEST(ProgressEvents, SendsTheFirstHoldsBackCallsWithinTheGapAndEndsOnTheLast) {
    // Calls at these offsets (ms) with a 150 ms gap: which go out.
    const std::pair<int, bool> calls[] = {{0, true}, {10, false}, {149, false}, {150, true}, {200, false},
                                          {299, false}, {301, true}, {1000, true}, {1001, false}};
    const Clock::time_point start{};
    Clock::time_point now = start;
    TestClock clock(now);
    RecordingApp app;
    {
        ProgressEvents emit(app, "transfer-progress", 150ms);
        for (auto [at, sent] : calls) {
            now = start + std::chrono::milliseconds(at);
            EXPECT_EQ(emit.offer(nlohmann::ordered_json{{"files_done", at}}), sent) << at;
        }
        ASSERT_EQ(app.sent.size(), 4u);
        EXPECT_EQ(app.sent[0], (std::pair<std::string, std::string>{"transfer-progress", R"({"files_done":0})"}));
        EXPECT_EQ(app.sent[3].second, R"({"files_done":1000})");
        emit.finish();
        ASSERT_EQ(app.sent.size(), 5u);
        EXPECT_EQ(app.sent[4].second, R"({"files_done":1001})");
    }
    EXPECT_EQ(app.sent.size(), 5u);

    // A run that ends without finish() gets its last call out all the same.
    app.sent.clear();
    {
        ProgressEvents emit(app, "image-progress", 150ms);
        emit.offer_text("1");
        emit.offer_text("2");
        EXPECT_EQ(app.sent.size(), 1u);
    }
    EXPECT_EQ(app.sent, (std::vector<std::pair<std::string, std::string>>{{"image-progress", "1"}, {"image-progress", "2"}}));
}

// finish() sends the one held last, so the last event of a run tells where
// it ended (here its totals). When the last call went out itself, finish()
// sends nothing more; a call sent at once drops what was held before it.
TEST(ProgressEvents, TheLastCallOfARunGoesOutAtItsEnd) {
    struct Case {
        std::vector<std::pair<int, int>> calls;  // at (ms), bytes_done; at < 0: sent at once
        std::vector<int> sent, after_finish;
    };
    const Case cases[] = {
        {{{0, 0}, {100, 10}, {160, 20}, {200, 30}, {250, 1000}}, {0, 20}, {0, 20, 1000}},
        {{{0, 0}, {100, 10}, {500, 1000}}, {0, 1000}, {0, 1000}},
        {{{0, 1000}}, {1000}, {1000}},
        {{{0, 0}, {100, 10}, {-110, 20}, {120, 30}}, {0, 20}, {0, 20, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calls.size());
        const Clock::time_point start{std::chrono::seconds(100)};
        Clock::time_point now = start;
        TestClock clock(now);
        RecordingApp app;
        ProgressEvents events(app, "move-progress", 150ms);
        for (auto [at, bytes] : c.calls) {
            now = start + std::chrono::milliseconds(std::abs(at));
            const nlohmann::json payload{{"bytes_done", bytes}, {"bytes_total", 1000}};
            if (at < 0)
                events.send_now(payload);
            else
                events.offer(payload);
        }
        auto bytes_sent = [&] {
            std::vector<int> out;
            for (const auto& [name, payload] : app.sent) out.push_back(nlohmann::json::parse(payload)["bytes_done"]);
            return out;
        };
        EXPECT_EQ(bytes_sent(), c.sent);
        events.finish();
        events.finish();
        EXPECT_EQ(bytes_sent(), c.after_finish);
    }
}

}  // namespace
