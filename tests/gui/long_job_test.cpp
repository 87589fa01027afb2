// The long-job frame: the stop of each kind of job, and its progress; and
// the history convention of the jobs.
#include "main/long_job.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "history/history.h"
#include "main/job_history.h"
#include "platform/faults.h"
#include "support/test_machine.h"
#include "test_app.h"

using namespace kibrax;
using namespace kibrax::gui;
using kibrax::gui::testing::TestApp;
using kibrax::testing::TestMachine;

namespace {

// Checks the rules for which running job a stop command reaches, how a job's progress events are
// spaced out, and what a finished job leaves in the history. A LongJob claims a stop slot when it
// is created and gives it back when it ends, so the tests control the order by building and
// destroying jobs by hand. The slot and the progress clock outlive a single test, so whoever
// changes them has to put them back.
const LongJobSpec kReal{};
constexpr bool kDry = true;

// Leaves stop_by at its default, the kind that volume_stop ends, which is why the tests below use
// that command.
LongJobSpec backup(bool dry_run) { return LongJobSpec{.dry_run = dry_run}; }

// The slot is reset on both sides of each test: before, so that it starts empty, and after, so
// that a poisoned or occupied slot does not reach the next test.
class BackupJobs : public ::testing::Test {
protected:
    void SetUp() override { JobStopSlot.reset_for_tests(); }
    void TearDown() override { JobStopSlot.reset_for_tests(); }
    // A rejected call turns into a text that can't equal "null", so a comparison with "null" also
    // checks that the command succeeded.
    std::string stop_answer() { return app.call("volume_stop").ok.value_or("<rejected>"); }
    TestApp app;
};

TEST_F(BackupJobs, ARealRunStopsTheRunningJobAndVolumeStopStopsTheLast) {
    // Held in an optional so that the first job can be ended in the middle of the test, while the
    // second still runs.
    std::optional<LongJob> first;
    first.emplace(app, backup(false));
    LongJob second(app, backup(false));
    EXPECT_TRUE(first->stopped());
    EXPECT_FALSE(second.stopped());
    // The first job ending does not take the slot from the second.
    first.reset();
    EXPECT_NE(JobStopSlot.peek(), nullptr);
    EXPECT_EQ(stop_answer(), "null");
    EXPECT_TRUE(second.stopped());
    // Stopping also empties the slot. The second stop finds nothing there and gives the same
    // answer.
    EXPECT_EQ(JobStopSlot.peek(), nullptr);
    EXPECT_EQ(stop_answer(), "null");
}

TEST_F(BackupJobs, VolumeStopWithNoJobDoesNothing) {
    EXPECT_EQ(stop_answer(), "null");
    EXPECT_EQ(stop_answer(), "null");
    // A stop given while nothing runs is not saved up for the next job.
    LongJob later(app, backup(false));
    EXPECT_FALSE(later.stopped());
}

TEST_F(BackupJobs, ADryRunDoesNotStopARunningJob) {
    LongJob real(app, backup(false));
    // The slot belongs to the real run, so the dry run goes on without it and volume_stop can't
    // reach it.
    LongJob dry(app, backup(kDry));
    EXPECT_FALSE(real.stopped());
    EXPECT_FALSE(dry.stopped());
    // volume_stop still stops the job that changes things.
    EXPECT_EQ(stop_answer(), "null");
    EXPECT_TRUE(real.stopped());
    EXPECT_FALSE(dry.stopped());
}

TEST_F(BackupJobs, ALoneDryRunIsStoppableAndGivesWayToARealRun) {
    // With the slot empty a dry run does take it, and so can be stopped, until a real run starts
    // and pushes it out.
    LongJob dry(app, backup(kDry));
    EXPECT_NE(JobStopSlot.peek(), nullptr);
    LongJob real(app, backup(false));
    EXPECT_TRUE(dry.stopped());
    EXPECT_FALSE(real.stopped());

    // The two jobs above are still alive and the real one holds the slot. Without this reset the
    // new dry run would get no slot and could not be stopped.
    JobStopSlot.reset_for_tests();
    LongJob alone(app, backup(kDry));
    EXPECT_EQ(stop_answer(), "null");
    EXPECT_TRUE(alone.stopped());
}

TEST_F(BackupJobs, AnEndedJobGivesTheSlotBackToALaterDryRun) {
    // The slot is taken while the work runs and free once run_long_job has returned.
    run_long_job(app, kReal, [](LongJob& done) { EXPECT_NE(JobStopSlot.peek(), nullptr) << done.stopped(); });
    EXPECT_EQ(JobStopSlot.peek(), nullptr);
    LongJob dry(app, backup(kDry));
    EXPECT_EQ(stop_answer(), "null");
    EXPECT_TRUE(dry.stopped());
}

TEST_F(BackupJobs, APoisonedSlotFailsTheJobInBothModes) {
    StopFlag held = make_stop_flag();
    // A flag is installed before the poisoning so that the end of the test can show that nobody
    // set it.
    ASSERT_TRUE(JobStopSlot.install(held));
    JobStopSlot.poison();
    for (bool dry : {false, true}) {
        auto out = std::make_shared<kibrax::gui::testing::Outcome>();
        // Runs the job as a spawned task, because the failure comes as a panic and the task turns
        // it into the command's error text. Both modes have to end that way without reaching the
        // work that would answer "worked".
        spawn_task(TestApp::make_call("volume_restore", "{}", out), Kind::Task,
                   dry ? Handler([](CommandContext& c) -> Answer {
                       return run_long_job(c.app, backup(kDry), [](LongJob&) { return std::string("\"worked\""); });
                   })
                       : Handler([](CommandContext& c) -> Answer {
                             return run_long_job(c.app, kReal, [](LongJob&) { return std::string("\"worked\""); });
                         }),
                   app);
        ASSERT_TRUE(app.pump_until([&] { return out->done(); }));
        EXPECT_FALSE(out->ok.has_value()) << dry;
        EXPECT_NE(out->err.value_or("").find("panicked with message \"PoisonError { .. }\""), std::string::npos)
            << out->err.value_or("");
    }
    // On a poisoned slot the stop command still answers normally, but it leaves the installed flag
    // alone.
    EXPECT_EQ(stop_answer(), "null");
    EXPECT_FALSE(held->load());
}

// Each kind of job has its own Stop: a job is ended by its kind's stop
// command, by no other, and a job of one kind starting stops no job of
// another.
TEST(LongJobKinds, EachStopCommandEndsOnlyItsKind) {
    // There is no fixture here, so the test resets the slot itself at both ends.
    JobStopSlot.reset_for_tests();
    TestApp app;
    const std::pair<StopBy, const char*> kinds[] = {{StopBy::VolumeStop, "volume_stop"},
                                                    {StopBy::BundleStop, "bundle_stop"},
                                                    {StopBy::CancelTransfer, "cancel_transfer"},
                                                    {StopBy::CancelMove, "cancel_move"}};
    for (const auto& [kind, command] : kinds) {
        SCOPED_TRACE(command);
        // Each round starts one job of each kind and sends one stop. The comparison then covers
        // both rules: a job stopped by a later start, or by another kind's command, would show as
        // stopped when it should not. The jobs end with the round.
        std::vector<std::unique_ptr<LongJob>> jobs;
        for (const auto& other : kinds)
            jobs.push_back(std::make_unique<LongJob>(app, LongJobSpec{.stop_by = other.first}));
        EXPECT_EQ(app.call(command).ok, "null");
        for (size_t i = 0; i < jobs.size(); ++i)
            EXPECT_EQ(jobs[i]->stopped(), kinds[i].first == kind) << kinds[i].second;
    }
    JobStopSlot.reset_for_tests();
}

// The job's progress: the first event goes out, one within the gap is held
// back, and the one held back last goes out when the job ends, whether its
// work answered or failed.
TEST(LongJobProgress, TheLastEventHeldBackGoesOutWhenTheJobEnds) {
    // With a clock that stands still no time passes between two offers, so the second falls inside
    // the gap however long the gap is.
    const auto frozen = std::chrono::steady_clock::now();
    set_progress_clock_for_tests([frozen] { return frozen; });
    for (bool fails : {false, true}) {
        TestApp app;
        const LongJobSpec spec{.stop_by = StopBy::BundleStop, .event = "volume-progress"};
        Result<int> r = run_long_job(app, spec, [&](LongJob& job) -> Result<int> {
            // offer_text tells whether the text went out at once: "1" does, while "2" is held back
            // and leaves the event count at 1.
            EXPECT_TRUE(job.progress().offer_text("1"));
            EXPECT_FALSE(job.progress().offer_text("2"));
            EXPECT_EQ(app.events().size(), 1u);
            if (fails) return fail("falhou");
            return 7;
        });
        EXPECT_EQ(r.has_value(), !fails);
        EXPECT_EQ(app.events(), (std::vector<std::pair<std::string, std::string>>{{"volume-progress", "1"},
                                                                                   {"volume-progress", "2"}}));
    }
    // Takes the frozen clock away again, so that later tests don't run with it.
    set_progress_clock_for_tests(nullptr);
}

// Each test gets a new machine and with it an empty log in the data folder.
class JobHistory : public ::testing::Test {
protected:
    TestMachine m = TestMachine::create(R"({"env": {"KIBRAX_DATA_DIR": "C:\\ProgramData\\KibraxTest"}})");
};

TEST_F(JobHistory, AJobRecordsOneEntry) {
    ::testing::internal::CaptureStderr();
    std::optional<Entry> e = record_job_history(HistoryKind::Image, "imagem de a  ->  b  (1 B)", true, {{"path", "b"}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(e.has_value());
    // The 0 does not ask for zero entries: the one just written comes back.
    const std::vector<Entry> log = history_read(0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].id, e->id);
    EXPECT_EQ(log[0].title, "imagem de a  ->  b  (1 B)");
    EXPECT_FALSE(log[0].undo.has_value());
}

TEST_F(JobHistory, ALogThatCannotBeWrittenOnlyPrintsALine) {
    // The log can't be opened, yet the call must neither throw nor report an error to the job. It
    // returns no entry and prints one line.
    platform::inject_fault("C:\\ProgramData\\KibraxTest\\history.jsonl", platform::FaultOp::Open, EACCES);
    ::testing::internal::CaptureStderr();
    std::optional<Entry> e = record_job_history(HistoryKind::Transfer, "t", true, nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Cleared before the log is read back, so that the read does not meet the same fault.
    platform::clear_faults();
    EXPECT_FALSE(e.has_value());
    EXPECT_EQ(err, "não consegui registrar no histórico: abrir C:\\ProgramData\\KibraxTest\\history.jsonl\n");
    EXPECT_TRUE(history_read(0).empty());
}

}  // namespace
