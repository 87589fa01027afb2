// Moves and undos under faults, races and retries: two moves of one program,
// reads that hand back other bytes, and undos that stop half-way and are run
// again. Each undo is checked against the whole machine as it was before the
// move.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <system_error>

#include "move_support.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "registry/registry.h"
#include "relocate/move_plan.h"
#include "relocate/move_run.h"
#include "relocate/move_undo.h"

namespace kibrax::relocate {
namespace {

using test::kToolJournal;
using test::kToolRoot;

constexpr const char* kBigFile = "C:\\Program Files\\Tool\\data\\big.bin";
constexpr const char* kNewBigFile = "D:\\Apps\\Tool\\data\\big.bin";
constexpr const char* kNewConfig = "D:\\Apps\\Tool\\config\\settings.ini";

std::string install_location() {
    return registry::reg_read_sz("HKLM", test::kUninstall, "InstallLocation", "x64").value_or("(absent)");
}

struct Tool {
    testing::TestMachine m = testing::TestMachine::create(test::tool_machine());
    test::ShortcutShell ps;
    testing::MachineState first = m.state();

    Result<MoveOutcome> move(bool delete_source, const transfer::ProgressFn& progress = {},
                             std::string_view destination = "D:\\Apps", std::string_view journal = kToolJournal) {
        MoveOptions o;
        o.delete_source = delete_source;
        std::atomic<bool> cancel{false};
        return relocate_program(test::program_named("Tool"), destination, o, cancel, journal, progress);
    }
    // The machine against the one before the move, without what an undo
    // leaves by design (the new folder, the journals).
    std::vector<std::string> diff_from_first() const {
        static const std::vector<std::string> left_out = {"D:\\Apps", "C:\\ProgramData\\KibraxTest"};
        return testing::state_diff(test::comparable(first, left_out), test::comparable(m.state(), left_out));
    }
};

// Two moves of one program started together, to D:\A1 and D:\A2: the second
// is refused while the first runs, changes nothing, and the first one's
// journal undoes the machine whole.
TEST(MoveFaults, ASecondMoveOfAProgramBeingMovedIsRefused) {
    Tool t;
    std::promise<void> running, release;
    auto running_future = running.get_future();
    std::atomic<bool> started{false};
    auto first = std::async(std::launch::async, [&] {
        return t.move(
            true,
            [&](const transfer::CopyProgress&) {
                if (!started.exchange(true)) {
                    running.set_value();
                    release.get_future().wait();
                }
            },
            "D:\\A1");
    });
    ASSERT_EQ(running_future.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the first move never copied";
    const std::string second_journal = "C:\\ProgramData\\KibraxTest\\journal\\move-tool-2.json";
    auto second = t.move(true, {}, "D:\\A2", second_journal);
    release.set_value();
    auto done = first.get();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(),
              "C:\\Program Files\\Tool já está em uso por outra cópia ou movimentação em andamento; espere ela "
              "terminar");
    EXPECT_FALSE(fs::exists("D:\\A2"));
    EXPECT_FALSE(fs::exists(second_journal));
    ASSERT_TRUE(done.has_value()) << done.error().chain();
    EXPECT_TRUE(done->errors.empty()) << done->errors[0];
    EXPECT_EQ(install_location(), "D:\\A1\\Tool");

    auto undo = undo_move(kToolJournal, false);
    ASSERT_TRUE(undo.has_value()) << undo.error().chain();
    static const std::vector<std::string> left_out = {"D:\\A1", "C:\\ProgramData\\KibraxTest"};
    EXPECT_EQ(testing::state_diff(test::comparable(t.first, left_out), test::comparable(t.m.state(), left_out)),
              std::vector<std::string>{});
}

// Reads of the old folder that handed back other bytes while it was copied
// (a failing disk, here until the copy ends): the old folder is read again
// before it is deleted, so the one good copy of big.bin stays, the move
// reports it, and the undo brings the machine back whole.
TEST(MoveFaults, ADeletedSourceIsReadAgainFirstAndKeptWhenItDiffers) {
    Tool t;
    platform::inject_fault(kBigFile, platform::FaultOp::Corrupt, 0);
    auto out = t.move(true, [](const transfer::CopyProgress& p) {
        if (p.files_total != 0 && p.files_done == p.files_total) platform::clear_faults();
    });
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    ASSERT_EQ(out->errors.size(), 1u);
    EXPECT_EQ(
        out->errors[0].rfind("removendo origem: 1 item(ns) ficaram em C:\\Program Files\\Tool.kibrax-removing-", 0), 0u)
        << out->errors[0];
    EXPECT_NE(out->errors[0].find("(data\\big.bin mudou depois da cópia)"), std::string::npos) << out->errors[0];
    EXPECT_FALSE(out->source_deleted);
    auto journal = deserialize_move_journal(t.m.read(kToolJournal));
    ASSERT_TRUE(journal.has_value());
    EXPECT_EQ(journal->removing.rfind("C:\\Program Files\\Tool.kibrax-removing-", 0), 0u);
    EXPECT_EQ(journal->files.size(), 4u);

    auto undo = undo_move(kToolJournal, false);
    ASSERT_TRUE(undo.has_value()) << undo.error().chain();
    EXPECT_TRUE(undo->old_exists);
    EXPECT_EQ(t.diff_from_first(), std::vector<std::string>{});
}

// The copy back of an undo is checked against the digests the move journaled:
// a new folder whose reads hand back other bytes is not copied back as the
// program. Nothing points back at the old place, and once the disk reads
// right the same journal undoes the move.
TEST(MoveFaults, ACopyBackIsCheckedAgainstTheJournaledDigests) {
    Tool t;
    auto out = t.move(true);
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    ASSERT_TRUE(out->source_deleted);
    platform::inject_fault(kNewBigFile, platform::FaultOp::Corrupt, 0);
    auto undo = undo_move(kToolJournal, false);
    platform::clear_faults();
    ASSERT_TRUE(undo.has_value()) << undo.error().chain();
    EXPECT_EQ(undo->restored, 0u);
    ASSERT_FALSE(undo->warnings.empty());
    EXPECT_EQ(undo->warnings[0], "data\\big.bin: não é o arquivo que a movimentação conferiu");
    EXPECT_FALSE(fs::exists(kToolRoot));
    EXPECT_EQ(install_location(), "D:\\Apps\\Tool");

    auto again = undo_move(kToolJournal, false);
    ASSERT_TRUE(again.has_value()) << again.error().chain();
    EXPECT_EQ(t.diff_from_first(), std::vector<std::string>{});
}

// An undo stopped by a fault after its copy back (or one that did its work
// but could not retire its journal), then the user points the program's
// InstallLocation at the new folder again, then the retry: the retry
// finishes the work and repeats nothing the first attempt had done, so the
// user's value stays when the first attempt had restored it.
TEST(MoveFaults, ARetriedUndoFinishesWhatTheFirstLeftAndRepeatsNothing) {
    struct Case {
        const char* name;
        std::function<void(const Tool&)> fault;
        bool stops;                // the first attempt fails
        bool restored_the_value;   // it had put InstallLocation back
    };
    const std::vector<Case> cases = {
        {"a registry write",
         [](const Tool& t) {
             platform::inject_fault(t.m.folder() + "/registry/registry.json", platform::FaultOp::Write, EIO);
         },
         true, false},
        {"a configuration backup that cannot be opened",
         [](const Tool&) {
             auto j = deserialize_move_journal(fs::read_file(kToolJournal).value()).value();
             platform::inject_fault(j.configs.at(0).backup, platform::FaultOp::Open, EACCES);
         },
         true, true},
        {"a journal that cannot be retired",
         [](const Tool&) { platform::inject_fault(kToolJournal, platform::FaultOp::Rename, EIO); }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tool t;
        auto out = t.move(true);
        ASSERT_TRUE(out.has_value()) << out.error().chain();
        ASSERT_EQ(out->configs_written, 1u);
        c.fault(t);
        auto first = undo_move(kToolJournal, false);
        platform::clear_faults();
        if (c.stops) {
            ASSERT_FALSE(first.has_value());
        } else {
            ASSERT_TRUE(first.has_value()) << first.error().chain();
            ASSERT_FALSE(first->warnings.empty());
            EXPECT_EQ(first->warnings.back().rfind(std::string("não consegui retirar o registro ") + kToolJournal, 0), 0u)
                << first->warnings.back();
        }
        ASSERT_TRUE(fs::is_dir(kToolRoot));  // the files came back before the fault
        EXPECT_EQ(install_location() == kToolRoot, c.restored_the_value);

        ASSERT_TRUE(registry::reg_write_value("HKLM", test::kUninstall, "InstallLocation", 1,
                                              reg_sz_bytes("D:\\Apps\\Tool"), "x64").has_value());
        auto again = undo_move(kToolJournal, false);
        ASSERT_TRUE(again.has_value()) << again.error().chain();
        EXPECT_TRUE(again->old_exists);
        EXPECT_TRUE(again->finished);
        EXPECT_FALSE(fs::exists(kToolJournal));
        if (c.restored_the_value) {
            EXPECT_EQ(install_location(), "D:\\Apps\\Tool");
            ASSERT_TRUE(registry::reg_write_value("HKLM", test::kUninstall, "InstallLocation", 1,
                                                  reg_sz_bytes(kToolRoot), "x64").has_value());
        }
        EXPECT_EQ(t.diff_from_first(), std::vector<std::string>{});
    }
}

// The temporary files a copy writes beside its targets, under a host folder.
std::vector<std::string> temp_files_under(const std::string& host_folder) {
    std::vector<std::string> out;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(host_folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".kibrax-") && name.ends_with(".tmp")) out.push_back(it->path().string());
    }
    return out;
}

// A move killed at points of its run (another process, so nothing of it
// survives but what it wrote), then undone: no temporary file of the killed
// copy is left in either folder, and the machine is as before the move.
TEST(MoveFaults, AnUndoAfterAKilledMoveLeavesNoTemporaryFiles) {
    enum class Point { FirstReport, WhileAFileIsWritten, LastReport };
    for (const Point point : {Point::FirstReport, Point::WhileAFileIsWritten, Point::LastReport}) {
        SCOPED_TRACE(int(point));
        Tool t;
        t.m.write("C:\\Program Files\\Tool\\data\\huge.bin", std::string(48 << 20, 'h'));
        t.first = t.m.state();
        int up[2], down[2];
        ASSERT_EQ(::pipe(up), 0);
        ASSERT_EQ(::pipe(down), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(up[0]);
            ::close(down[1]);
            // At a handshake point the child says so and waits to be killed.
            auto progress = [&](const transfer::CopyProgress& p) {
                const bool last = p.files_total > 0 && p.files_done == p.files_total;
                if (point == Point::FirstReport || (point == Point::LastReport && last)) {
                    char c = 'p';
                    (void)!::write(up[1], &c, 1);
                    (void)!::read(down[0], &c, 1);
                }
            };
            (void)t.move(true, progress);
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        const std::string new_folder = t.m.host("D:\\Apps\\Tool");
        if (point == Point::WhileAFileIsWritten) {
            bool seen = false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            int status = 0;
            while (!seen && std::chrono::steady_clock::now() < deadline && ::waitpid(child, &status, WNOHANG) == 0)
                seen = !temp_files_under(new_folder).empty();
            ::kill(child, SIGKILL);
            ASSERT_TRUE(seen) << "the move never had a temporary file in " << new_folder;
        } else {
            char c = 0;
            ASSERT_EQ(::read(up[0], &c, 1), 1) << "the move ended before its point";
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(up[0]);
        ::close(down[1]);
        ASSERT_TRUE(WIFSIGNALED(status));

        auto undo = undo_move(kToolJournal, false);
        ASSERT_TRUE(undo.has_value()) << undo.error().chain();
        EXPECT_EQ(temp_files_under(new_folder), std::vector<std::string>{});
        EXPECT_EQ(temp_files_under(t.m.host(kToolRoot)), std::vector<std::string>{});
        EXPECT_EQ(t.diff_from_first(), std::vector<std::string>{});
    }
}

// An undo killed while it copies the files back (another process, so
// nothing of it survives but what it wrote) leaves a partial old folder; the
// retry finishes that copy instead of taking the partial folder for the
// program, and the machine is as before the move.
TEST(MoveFaults, AnUndoKilledWhileItCopiesBackIsFinishedByTheRetry) {
    for (const bool junction : {true, false}) {
        SCOPED_TRACE(junction ? "with a junction" : "with the old folder removed");
        Tool t;
        t.m.write("C:\\Program Files\\Tool\\data\\huge.bin", std::string(48 << 20, 'h'));
        t.first = t.m.state();
        MoveOptions o;
        o.create_junction = junction;
        o.delete_source = !junction;
        std::atomic<bool> cancel{false};
        auto out = relocate_program(test::program_named("Tool"), "D:\\Apps", o, cancel, kToolJournal, {});
        ASSERT_TRUE(out.has_value()) << out.error().chain();
        ASSERT_TRUE(out->errors.empty()) << out->errors[0];

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)undo_move(kToolJournal, false);
            ::_exit(0);
        }
        const std::string old_folder = t.m.host(kToolRoot);
        bool seen = false;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!seen && std::chrono::steady_clock::now() < deadline && ::waitpid(child, &status, WNOHANG) == 0)
            seen = !std::filesystem::is_symlink(old_folder) && !temp_files_under(old_folder).empty();
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(seen) << "the undo never copied into " << old_folder;
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_TRUE(fs::is_dir(kToolRoot));

        auto retry = undo_move(kToolJournal, false);
        ASSERT_TRUE(retry.has_value()) << retry.error().chain();
        EXPECT_TRUE(retry->finished);
        EXPECT_EQ(temp_files_under(old_folder), std::vector<std::string>{});
        EXPECT_EQ(t.diff_from_first(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace kibrax::relocate
