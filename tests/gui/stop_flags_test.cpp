// Stop flags, slots and groups through the commands that use them.
#include "main/stop_flags.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/long_job.h"
#include "test_app.h"

using namespace kibrax::gui;
using kibrax::gui::testing::TestApp;

namespace {

// Checks that stop commands reach the right running jobs, with the test playing the job by putting
// flags into the global slots and groups itself. A slot holds one flag, and installing another
// sets the one it replaces; a group holds many and sets them together. A stop command is then
// called through the app, and the flags show whom it reached. The slots and groups are shared by
// all tests here, so they are reset before and after each one.
class StopFlags : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Also called between the cases of a loop, so that neither a held flag nor a remembered stop
    // passes from one case to the next.
    static void reset() {
        ReceiverStopSlot.reset_for_tests();
        SenderStopSlot.reset_for_tests();
        JobStopSlot.reset_for_tests();
        for (StopGroup* group : {&BundleStops, &TransferStops, &MoveStops}) group->reset_for_tests();
    }
    TestApp app;
};

// Each group's stop command ends the runs of its group and no other's, and
// answers null whether anything runs or not.
TEST_F(StopFlags, GroupStopCommandsSetTheirGroupsFlagsOnly) {
    const std::pair<const char*, StopGroup*> groups[] = {
        {"cancel_transfer", &TransferStops}, {"cancel_move", &MoveStops}, {"bundle_stop", &BundleStops}};
    for (const auto& [command, group] : groups) {
        SCOPED_TRACE(command);
        reset();
        // The first call finds every group empty and must still answer null.
        EXPECT_EQ(app.call(command).ok.value_or(""), "null");
        std::vector<StopFlag> flags;
        // A fresh flag joins each group, so flags[i] belongs to groups[i]. For cancel_move, only
        // flags[1] may be set afterwards.
        for (const auto& each : groups) {
            flags.push_back(make_stop_flag());
            each.second->join(flags.back());
        }
        EXPECT_EQ(app.call(command).ok.value_or(""), "null");
        for (size_t i = 0; i < flags.size(); ++i)
            EXPECT_EQ(flags[i]->load(), groups[i].second == group) << groups[i].first;
    }
}

// A stop command takes the flag out of its slot as it sets it, so a second call finds the slot
// empty. The two net commands tell the page which case it was; volume_stop answers null in both.
TEST_F(StopFlags, StopCommandsTakeTheSlotOnce) {
    struct Case {
        const char* command;
        StopSlot* slot;
        const char* when_held;
        const char* when_empty;
    };
    const Case cases[] = {
        {"net_stop", &ReceiverStopSlot, "true", "false"},
        {"net_send_stop", &SenderStopSlot, "true", "false"},
        {"volume_stop", &JobStopSlot, "null", "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app.call(c.command).ok.value_or(""), c.when_empty) << c.command;
        StopFlag run = make_stop_flag();
        ASSERT_TRUE(c.slot->install(run));
        EXPECT_EQ(app.call(c.command).ok.value_or(""), c.when_held) << c.command;
        EXPECT_TRUE(run->load()) << c.command;
        EXPECT_EQ(c.slot->peek(), nullptr) << c.command;
        EXPECT_EQ(app.call(c.command).ok.value_or(""), c.when_empty) << c.command;
    }
}

// Calls in the order the page sent them: a run (call 10) whose job takes
// its flag only after the stop (call 11) has been answered is stopped all
// the same; a run called after the stop (call 12) is not.
TEST_F(StopFlags, AStopSentAfterARunsCallReachesItWheneverItTakesItsFlag) {
    struct Case {
        const char* how;
        std::function<void(const StopFlag&)> start;
        std::function<void()> stop;
    };
    // The stops act on the slots and groups directly and not through app.call, so they run under
    // the call number the test gives them.
    const Case cases[] = {
        {"long job", [](const StopFlag& f) { ASSERT_TRUE(JobStopSlot.install(f)); }, [] { (void)JobStopSlot.take(); }},
        {"dry run", [](const StopFlag& f) { ASSERT_TRUE(JobStopSlot.install_if_empty(f).has_value()); },
         [] { (void)JobStopSlot.take(); }},
        {"receiver", [](const StopFlag& f) { ASSERT_TRUE(ReceiverStopSlot.install(f)); }, [] { (void)ReceiverStopSlot.take(); }},
        {"bundle run", [](const StopFlag& f) { BundleStops.join(f); }, [] { BundleStops.stop_all(); }},
        {"copy", [](const StopFlag& f) { TransferStops.join(f); }, [] { TransferStops.stop_all(); }},
        {"move", [](const StopFlag& f) { MoveStops.join(f); }, [] { MoveStops.stop_all(); }},
    };
    for (const Case& c : cases) {
        reset();
        {
            // The stop comes first in time but has the later call number, and finds no flag to
            // set. It has to be remembered for flags that arrive afterwards.
            CallScope stop(11);
            c.stop();
        }
        StopFlag late = make_stop_flag(), next = make_stop_flag();
        {
            // Call 10 is older than the stop of call 11, so its flag must be set as soon as it is
            // taken in. Call 12 below is newer and must stay unset.
            CallScope run(10);
            c.start(late);
        }
        EXPECT_TRUE(late->load()) << c.how;
        if (c.how != std::string("dry run")) {  // a dry run takes no slot that is held
            CallScope run(12);
            c.start(next);
        }
        EXPECT_FALSE(next->load()) << c.how;
    }
}

// Bundle runs run side by side: a start stops none, a stop ends each, and a
// run that ended is out of the group.
TEST_F(StopFlags, BundleRunsStopOnlyTogether) {
    StopFlag a = make_stop_flag(), b = make_stop_flag(), done = make_stop_flag();
    BundleStops.join(done);
    // This run leaves before the stop, so its flag must still be unset at the end.
    BundleStops.leave(done);
    BundleStops.join(a);
    BundleStops.join(b);
    EXPECT_FALSE(a->load());
    // A job in the slot gives volume_stop something to stop, and the bundle runs must not be
    // touched by it.
    ASSERT_TRUE(JobStopSlot.install(make_stop_flag()));
    app.call("volume_stop");
    EXPECT_FALSE(a->load() || b->load());
    EXPECT_EQ(app.call("bundle_stop").ok.value_or(""), "null");
    EXPECT_TRUE(a->load() && b->load());
    EXPECT_FALSE(done->load());
}

TEST_F(StopFlags, ANewRunStopsThePreviousOne) {
    StopFlag first = make_stop_flag();
    StopFlag second = make_stop_flag();
    ASSERT_TRUE(JobStopSlot.install(first));
    // Installing over a held flag sets that flag, which is how the earlier run learns that it was
    // replaced.
    ASSERT_TRUE(JobStopSlot.install(second));
    EXPECT_TRUE(first->load());
    EXPECT_FALSE(second->load());
    EXPECT_EQ(JobStopSlot.peek(), second);
    app.call("volume_stop");
    EXPECT_TRUE(second->load());
}

TEST_F(StopFlags, ASenderClearsOnlyItsOwnFlag) {
    StopFlag first = make_stop_flag();
    StopFlag second = make_stop_flag();
    ASSERT_TRUE(SenderStopSlot.install(first));
    ASSERT_TRUE(SenderStopSlot.install(second));
    EXPECT_TRUE(first->load());
    // An equal value is not the same flag.
    EXPECT_TRUE(SenderStopSlot.clear_own(std::make_shared<std::atomic<bool>>(false)));
    // The first run's flag was already replaced, so clearing it must leave the second in place.
    // The answer is true even though nothing was removed; it is false for a poisoned slot, as the
    // poison test shows.
    EXPECT_TRUE(SenderStopSlot.clear_own(first));
    EXPECT_EQ(SenderStopSlot.peek(), second);
    EXPECT_EQ(app.call("net_send_stop").ok.value_or(""), "true");
    EXPECT_TRUE(second->load());
    // The stop command has already emptied the slot, and a sender that clears its flag afterwards
    // still gets true.
    EXPECT_TRUE(SenderStopSlot.clear_own(second));
    EXPECT_EQ(app.call("net_send_stop").ok.value_or(""), "false");
}

TEST_F(StopFlags, PoisonedSlotsSetNothing) {
    StopFlag held = make_stop_flag();
    // The same flag goes into all three slots, so one look at it tells whether any stop command
    // set it.
    for (StopSlot* slot : {&ReceiverStopSlot, &SenderStopSlot, &JobStopSlot}) {
        ASSERT_TRUE(slot->install(held));
        slot->poison();
    }
    // A poisoned slot is answered like an empty one, although a flag was put in it before.
    EXPECT_EQ(app.call("net_stop").ok.value_or(""), "false");
    EXPECT_EQ(app.call("net_send_stop").ok.value_or(""), "false");
    EXPECT_EQ(app.call("volume_stop").ok.value_or(""), "null");
    EXPECT_FALSE(held->load());
    EXPECT_FALSE(ReceiverStopSlot.install(make_stop_flag()));
    EXPECT_FALSE(SenderStopSlot.clear_own(held));
    // A long job fails abnormally before any work.
    auto out = std::make_shared<kibrax::gui::testing::Outcome>();
    // The task is spawned directly so that its body can be the test's own. If LongJob could be
    // built on the poisoned slot, the outcome would be "worked" and not an error.
    spawn_task(TestApp::make_call("image_create", "{}", out), Kind::Task,
               [](CommandContext& c) -> Answer {
                   LongJob job(c.app, {});
                   return std::string("\"worked\"");
               },
               app);
    // The test thread plays the main thread here: it runs what the task posts until an outcome is
    // recorded.
    ASSERT_TRUE(app.pump_until([&] { return out->done(); }));
    EXPECT_NE(out->err.value_or("").find("panicked"), std::string::npos);
    EXPECT_FALSE(held->load());
}

}  // namespace
