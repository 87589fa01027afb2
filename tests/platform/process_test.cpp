// The process runner, exercised through the generic fake tool.
#include "platform/process.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/fake_tools.h"
#include "support/test_machine.h"

namespace kibrax::platform {
namespace {

using testing::FakeReply;
using testing::FakeTools;
using testing::TestMachine;

TEST(Process, ArgumentsAndOutputRoundTripThroughAFakeTool) {
    FakeTools tools;
    // The answer to calls that no special reply fits.
    tools.install("pnputil", {.out = "Microsoft PnP Utility\r\n", .err = "aviso\n", .exit_code = 3});
    // "..." stands for the rest of the arguments, so the call below with "C:\drv" in that place
    // gets this reply and its exit code 0.
    tools.reply("pnputil", {.args = {"/export-driver", "*", "..."}, .out = "Exported 2 driver packages.\r\n"});
    // Arguments reach the program as they are: no shell between.
    const std::vector<std::string> tricky = {"/enum-drivers", "a b", "$(touch x)", "\"q\"", "", "ç;|&"};
    auto out = run({.program = "pnputil", .args = tricky});
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    // A non-zero exit code is still a result: run() fails when the program cannot be started, and
    // success() tells about the code.
    EXPECT_EQ(out->exit_code, 3);
    EXPECT_FALSE(out->success());
    EXPECT_EQ(out->out, "Microsoft PnP Utility\r\n");
    EXPECT_EQ(out->err, "aviso\n");
    // The ".exe" is dropped in the search, so this reaches the same fake and is recorded under the
    // same name.
    auto second = run({.program = "pnputil.exe", .args = {"/export-driver", "*", "C:\\drv"}});
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->success());
    EXPECT_EQ(second->out, "Exported 2 driver packages.\r\n");
    auto calls = tools.calls("pnputil");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, tricky);
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"/export-driver", "*", "C:\\drv"}));
    // No input was given, so the child reads an empty one and is not left waiting on the caller's.
    EXPECT_EQ(calls[0].stdin_text, "");
}

TEST(Process, EnvironmentWorkingFolderAndInput) {
    auto m = TestMachine::create();
    FakeTools tools;
    tools.install("sh-check");
    // The working folder is a Windows path and must reach the child as the host folder behind it.
    // The input of 200000 bytes is more than a pipe usually holds (64 KiB on Linux), so it has to
    // be fed in while the child reads.
    auto out = run({.program = "sh-check",
                    .cwd = "C:\\Users\\ana\\Documents",
                    .stdin_data = std::string(200000, 'i')});
    ASSERT_TRUE(out.has_value());
    auto calls = tools.calls("sh-check");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].cwd, m.host("C:\\Users\\ana\\Documents"));
    EXPECT_EQ(calls[0].stdin_text.size(), 200000u);

    // Added variables reach the child; env(1) prints what it got.
    auto env_out = run({.program = "env", .env = {{"KIBRAX_OLD", "C:\\Old"}, {"PATH", "/usr/bin:/bin"}}});
    ASSERT_TRUE(env_out.has_value());
    EXPECT_NE(env_out->out.find("KIBRAX_OLD=C:\\Old\n"), std::string::npos);
    // The newline in front makes sure this is PATH itself and not the end of a longer name. The
    // given value replaces the inherited one.
    EXPECT_NE(env_out->out.find("\nPATH=/usr/bin:/bin\n"), std::string::npos);
    // Not among the added variables: the child inherits it and so works on the same test machine.
    EXPECT_NE(env_out->out.find("KIBRAX_MACHINE=" + m.folder()), std::string::npos);

    // A working folder that does not exist is a failure to start, not a run in some other folder.
    EXPECT_FALSE(run({.program = "sh-check", .cwd = "C:\\Nope"}).has_value());
    // A child that never reads a large input must not take the caller down.
    auto unread = run({.program = "true", .stdin_data = std::string(8 << 20, 'x')});
    ASSERT_TRUE(unread.has_value());
    // 8 << 20 is 8 MiB, far beyond a pipe's buffer, so the write is sure to be cut off; the exit
    // code of the child still decides.
    EXPECT_TRUE(unread->success());
}

TEST(Process, MissingProgramsAndSignals) {
    FakeTools tools;
    auto missing = run({.program = "winget"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().os_code(), ENOENT);
    EXPECT_FALSE(find_program("winget").has_value());
    // The fake writes its output first and then dies by the signal.
    tools.install("winget", {.out = "partial", .signal = SIGKILL});
    ASSERT_TRUE(find_program("winget.exe").has_value());
    EXPECT_EQ(*find_program("winget"), tools.bin_dir() + "/winget");
    auto killed = run({.program = "winget"});
    ASSERT_TRUE(killed.has_value());
    // A process ended by a signal has no exit code, but the output it wrote before is kept.
    EXPECT_EQ(killed->exit_code, std::nullopt);
    EXPECT_EQ(killed->out, "partial");
    EXPECT_FALSE(find_program("").has_value());
    // A full path is taken as it is, without a search.
    EXPECT_TRUE(find_program(tools.bin_dir() + "/winget").has_value());
}

TEST(Process, ChildIsWatchedKilledAndReaped) {
    FakeTools tools;
    tools.install("slow", {.exit_code = 7, .sleep_ms = 200});
    auto child = Child::start({.program = "slow"});
    ASSERT_TRUE(child.has_value());
    // The fake sleeps 200 ms, so right after the start there is no exit code yet.
    EXPECT_EQ(child->poll(), std::nullopt);
    EXPECT_EQ(child->wait(), 7);
    // The system hands out an exit status once, so the code must have been kept by wait() for
    // poll() to repeat it.
    EXPECT_EQ(child->poll(), 7);

    tools.install("forever", {.sleep_ms = 60000});
    auto long_one = Child::start({.program = "forever"});
    ASSERT_TRUE(long_one.has_value());
    long_one->kill();
    // A child ended by a signal gives the negative signal number, here -9, where run() gives no
    // code.
    EXPECT_EQ(long_one->wait(), -SIGKILL);
    // Outlives the block, so the pid can be probed after the Child is gone.
    int pid = 0;
    {
        auto dropped = Child::start({.program = "forever"});
        ASSERT_TRUE(dropped.has_value());
        pid = dropped->pid();
    }
    // The destructor killed and reaped it: the pid is gone.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_FALSE(Child::start({.program = "absent-tool"}).has_value());
}

TEST(Process, DetachedStartRunsOnItsOwn) {
    auto m = TestMachine::create();
    FakeTools tools;
    // The file is the only sign of life, since a detached start gives back no child to wait for.
    tools.install("spawned", {.files = {{"C:\\done.txt", "feito"}}});
    ASSERT_TRUE(start_detached({.program = "spawned", .args = {"x"}}).has_value());
    // The start does not wait for the program, so the file is awaited for up to about two seconds.
    for (int i = 0; i < 200 && !fs::exists("C:\\done.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m.read("C:\\done.txt"), "feito");
    // Detached or not, a program that cannot be found is reported to the caller.
    EXPECT_FALSE(start_detached({.program = "absent-tool"}).has_value());
}

}  // namespace
}  // namespace kibrax::platform
