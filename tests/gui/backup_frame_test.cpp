// The backup command frame: the one-long-job stop, the history convention
// and the progress clock.
#include "backup/frame.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "history/history.h"
#include "main/progress.h"
#include "platform/faults.h"
#include "support/test_machine.h"
#include "test_app.h"

using namespace kibrax;
using namespace kibrax::gui;
using kibrax::gui::testing::TestApp;
using kibrax::testing::TestMachine;

namespace {

// JobStopSlot is shared by the whole process, so it is emptied before and after each test.
// Otherwise a flag or a poisoned state left by one test would decide the next.
class BackupFrame : public ::testing::Test {
protected:
    void SetUp() override { JobStopSlot.reset_for_tests(); }
    void TearDown() override { JobStopSlot.reset_for_tests(); }
    // Gives the JSON text of the answer, which is "null" for a command with nothing to tell. A
    // rejection becomes a text no answer equals, so it shows up as a plain mismatch.
    std::string stop_answer() { return app.call("volume_stop").ok.value_or("<rejected>"); }
    TestApp app;
};

TEST_F(BackupFrame, ARealRunStopsTheRunningJobAndVolumeStopStopsTheLast) {
    // Held in an optional so that the test can end this job early with reset(), while the second
    // one is still running.
    std::optional<LongJob> first(start_long_job(false));
    LongJob second = start_long_job(false);
    EXPECT_TRUE(first->stopped());
    EXPECT_FALSE(second.stopped());
    // The first job ending does not take the slot from the second.
    first.reset();
    // Compares the flags themselves, not their values: the slot must hold the very flag the second
    // job watches.
    EXPECT_EQ(JobStopSlot.peek(), second.stop());
    EXPECT_EQ(stop_answer(), "null");
    EXPECT_TRUE(second.stopped());
    // Stopping also empties the slot, so the repeated volume_stop below finds no job and still
    // answers null.
    EXPECT_EQ(JobStopSlot.peek(), nullptr);
    EXPECT_EQ(stop_answer(), "null");
}

TEST_F(BackupFrame, VolumeStopWithNoJobDoesNothing) {
    EXPECT_EQ(stop_answer(), "null");
    EXPECT_EQ(stop_answer(), "null");
    // A stop with no job to reach is not remembered: the job started afterwards begins unstopped.
    LongJob later = start_long_job(false);
    EXPECT_FALSE(later.stopped());
}

// While a real run holds the slot, a dry run leaves it alone. Its own flag is then out of reach of
// volume_stop, which is why it is still unstopped at the end.
TEST_F(BackupFrame, ADryRunDoesNotStopARunningJob) {
    LongJob real = start_long_job(false);
    LongJob dry = start_long_job(true);
    EXPECT_FALSE(real.stopped());
    EXPECT_FALSE(dry.stopped());
    // volume_stop still stops the job that changes things.
    EXPECT_EQ(JobStopSlot.peek(), real.stop());
    EXPECT_EQ(stop_answer(), "null");
    EXPECT_TRUE(real.stopped());
    EXPECT_FALSE(dry.stopped());
}

// A dry run takes the slot only when it is empty, and a real run then takes it over and stops the
// dry one.
TEST_F(BackupFrame, ALoneDryRunIsStoppableAndGivesWayToARealRun) {
    LongJob dry = start_long_job(true);
    EXPECT_EQ(JobStopSlot.peek(), dry.stop());
    LongJob real = start_long_job(false);
    EXPECT_TRUE(dry.stopped());
    EXPECT_FALSE(real.stopped());

    // The real job is still alive and holds the slot. Without this reset the next dry run would
    // not get it, and volume_stop would stop the real job instead.
    JobStopSlot.reset_for_tests();
    LongJob alone = start_long_job(true);
    EXPECT_EQ(stop_answer(), "null");
    EXPECT_TRUE(alone.stopped());
}

TEST_F(BackupFrame, AnEndedJobGivesTheSlotBackToALaterDryRun) {
    { LongJob done = start_long_job(false); }
    // The block above has ended the job, and its end alone empties the slot, with no volume_stop
    // sent.
    EXPECT_EQ(JobStopSlot.peek(), nullptr);
    LongJob dry = start_long_job(true);
    EXPECT_EQ(JobStopSlot.peek(), dry.stop());
}

// Starting a long job on a poisoned slot panics, and the task turns the panic into a rejection. A
// flag is installed first so that the end of the test can show that nobody set it.
TEST_F(BackupFrame, APoisonedSlotFailsTheJobInBothModes) {
    StopFlag held = make_stop_flag();
    ASSERT_TRUE(JobStopSlot.install(held));
    JobStopSlot.poison();
    for (bool dry : {false, true}) {
        auto out = std::make_shared<kibrax::gui::testing::Outcome>();
        // The two handlers differ only in the mode of the job. Their answer "worked" would appear
        // in `ok` if the start had gone through.
        spawn_task(TestApp::make_call("volume_restore", "{}", out), Kind::Task,
                   dry ? Handler([](CommandContext&) -> Answer {
                       LongJob job = start_long_job(true);
                       return std::string("\"worked\"");
                   })
                       : Handler([](CommandContext&) -> Answer {
                             LongJob job = start_long_job(false);
                             return std::string("\"worked\"");
                         }),
                   app);
        ASSERT_TRUE(app.pump_until([&] { return out->done(); }));
        EXPECT_FALSE(out->ok.has_value()) << dry;
        EXPECT_NE(out->err.value_or("").find("panicked with message \"PoisonError { .. }\""), std::string::npos)
            << out->err.value_or("");
    }
    // Unlike a job start, volume_stop answers as usual on a poisoned slot, and it leaves the
    // installed flag unset.
    EXPECT_EQ(stop_answer(), "null");
    EXPECT_FALSE(held->load());
}

class BackupFrameHistory : public ::testing::Test {
protected:
    // The variable puts the history log on the test machine. Each test gets a machine of its own,
    // so its log starts empty.
    TestMachine m = TestMachine::create(R"({"env": {"KIBRAX_DATA_DIR": "C:\\ProgramData\\KibraxTest"}})");
};

TEST_F(BackupFrameHistory, AJobRecordsOneEntry) {
    ::testing::internal::CaptureStderr();
    std::optional<Entry> e = record_job_history(HistoryKind::Image, "imagem de a  ->  b  (1 B)", true, {{"path", "b"}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(e.has_value());
    const std::vector<Entry> log = history_read(0);
    ASSERT_EQ(log.size(), 1u);
    // The entry handed back must be the one in the log, with the same id, not merely one that
    // looks like it.
    EXPECT_EQ(log[0].id, e->id);
    EXPECT_EQ(log[0].title, "imagem de a  ->  b  (1 B)");
    EXPECT_FALSE(log[0].undo.has_value());
}

// A log that cannot be opened costs the job only its entry: the caller gets no entry and one line
// goes to stderr.
TEST_F(BackupFrameHistory, ALogThatCannotBeWrittenOnlyPrintsALine) {
    platform::inject_fault("C:\\ProgramData\\KibraxTest\\history.jsonl", platform::FaultOp::Open, EACCES);
    ::testing::internal::CaptureStderr();
    std::optional<Entry> e = record_job_history(HistoryKind::Transfer, "t", true, nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Cleared before the log is read. With the fault still in place the read would meet the same
    // refused open, and an empty result would not show that nothing was written.
    platform::clear_faults();
    EXPECT_FALSE(e.has_value());
    EXPECT_EQ(err, "não consegui registrar no histórico: abrir C:\\ProgramData\\KibraxTest\\history.jsonl\n");
    EXPECT_TRUE(history_read(0).empty());
}

// Bracketed by two readings of the steady clock, the start cannot miss by
// chance, and it is off at once when it is not one second early.
TEST(BackupFrameProgress, TheClockStartsOneSecondBeforeTheJob) {
    // The reading inside the call lies between these two. If before is 10.000 s and after is
    // 10.002 s, the start must fall between 9.000 and 9.002.
    const auto before = std::chrono::steady_clock::now();
    const auto start = progress_clock_start();
    const auto after = std::chrono::steady_clock::now();
    EXPECT_GE(start, before - std::chrono::seconds(1));
    EXPECT_LE(start, after - std::chrono::seconds(1));

    // On a progress clock that stands still at a moment after the job began,
    // however long the machine took to get there: any gap shorter than a
    // second lets the first event of a run through; the next one waits for
    // the gap.
    TestApp app;
    ProgressEmitter emitter = job_progress(app, "volume-progress", std::chrono::milliseconds(900));
    // Taken after the emitter is made, so at least a full second separates it from the emitter's
    // start, more than the gap of 900 ms. The second offer comes at the same frozen moment, zero
    // milliseconds after the first, and is held back.
    const auto frozen = std::chrono::steady_clock::now();
    set_progress_clock_for_tests([frozen] { return frozen; });
    EXPECT_TRUE(emitter.offer_text("1"));
    EXPECT_FALSE(emitter.offer_text("2"));
    // The test clock is process-wide, so it has to be taken out again or later tests would run on
    // a clock that stands still.
    set_progress_clock_for_tests(nullptr);
}

}  // namespace
