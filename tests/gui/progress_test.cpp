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

// The job's end sends the call held back last, once; a destructor after
// finish() sends nothing more.
TEST(ProgressEmitter, SendsTheFirstHoldsBackCallsWithinTheGapAndEndsOnTheLast) {
    // Calls at these offsets (ms) with a 150 ms gap: which go out.
    const std::pair<int, bool> calls[] = {{0, true}, {10, false}, {149, false}, {150, true}, {200, false},
                                          {299, false}, {301, true}, {1000, true}, {1001, false}};
    const Clock::time_point start{};
    Clock::time_point now = start;
    RecordingApp app;
    {
        ProgressEmitter emit(app, "transfer-progress", 150ms, std::nullopt, [&] { return now; });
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
        ProgressEmitter emit(app, "image-progress", 150ms, std::nullopt, [&] { return now; });
        emit.offer_text("1");
        emit.offer_text("2");
        EXPECT_EQ(app.sent.size(), 1u);
    }
    EXPECT_EQ(app.sent, (std::vector<std::pair<std::string, std::string>>{{"image-progress", "1"}, {"image-progress", "2"}}));
}

TEST(ProgressEmitter, AClockStartedEarlierLetsTheFirstCallThrough) {
    const Clock::time_point start{std::chrono::seconds(10)};
    Clock::time_point now = start;
    RecordingApp app;
    ProgressEmitter emit(app, "volume-progress", 200ms, start - 1s, [&] { return now; });
    EXPECT_TRUE(emit.offer(nlohmann::json{{"blocks_done", 0}}));
    now += 100ms;
    EXPECT_FALSE(emit.offer(nlohmann::json{{"blocks_done", 1}}));
}

// A copy's throttle runs on the progress clock: the first call goes out,
// calls within the gap are held, and finish() sends the one held last, so
// the last event of a copy tells where it ended (here its totals). When the
// last call went out itself, finish() sends nothing more.
TEST(CopyProgressThrottle, TheLastCallOfACopyGoesOutAtItsEnd) {
    struct Case {
        std::vector<std::pair<int, uint64_t>> calls;  // at (ms), bytes_done
        std::vector<uint64_t> sent, after_finish;
    };
    const Case cases[] = {
        {{{0, 0}, {100, 10}, {160, 20}, {200, 30}, {250, 1000}}, {0, 20}, {0, 20, 1000}},
        {{{0, 0}, {100, 10}, {500, 1000}}, {0, 1000}, {0, 1000}},
        {{{0, 1000}}, {1000}, {1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calls.size());
        const Clock::time_point start{std::chrono::seconds(100)};
        Clock::time_point now = start;
        set_progress_clock_for_tests([&] { return now; });
        std::vector<uint64_t> sent;
        CopyProgressThrottle throttle(150ms, [&](const kibrax::transfer::CopyProgress& p) {
            EXPECT_EQ(p.bytes_total, 1000u);
            sent.push_back(p.bytes_done);
        });
        for (auto [at, bytes] : c.calls) {
            now = start + std::chrono::milliseconds(at);
            throttle({.files_done = 0, .files_total = 1, .bytes_done = bytes, .bytes_total = 1000, .current = "f"});
        }
        EXPECT_EQ(sent, c.sent);
        throttle.finish();
        throttle.finish();
        EXPECT_EQ(sent, c.after_finish);
        set_progress_clock_for_tests(nullptr);
    }
}

}  // namespace
