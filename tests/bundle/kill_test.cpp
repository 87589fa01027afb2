// An apply killed at any point, then rolled back: the machine is as it was,
// with no temporary file of the apply left anywhere.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bundle/apply.h"
#include "bundle_fixture.h"
#include "platform/fs.h"
#include "support/test_machine.h"

namespace kibrax::bundle {
namespace {

using kibrax::testing::state_diff;
using kibrax::testing::TestMachine;

// Runs the apply in a child that kills itself at its kill_at-th progress
// report (each written block of a file, then each file done); answers the
// child's id, or 0 when the apply ended before it got there.
pid_t apply_killed_at(const std::string& bundle, const std::string& journal, int kill_at) {
    const pid_t child = ::fork();
    if (child == 0) {
        int reports = 0;
        RunControl control;
        control.progress = [&](const RunProgress&) {
            if (++reports == kill_at) ::raise(SIGKILL);
        };
        (void)bundle_apply(bundle, false, journal, control);
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? child : 0;
}

TEST(BundleApplyKilled, EveryKillPointRollsBackWithoutLeftovers) {
    const kibrax::testing::TempFolder temp("kibrax-kill");
    const std::string dir = temp.path();
    const std::string bundle = dir + "/b.kbx";
    // Three files of three blocks each: one replaces a file there before,
    // two land in folders the apply makes.
    const std::string block(256 * 1024, 'b');
    const std::vector<std::pair<std::string, std::string>> files{
        {"keep.dat", block + block + "k"}, {"new\\one.dat", block + block + "1"}, {"new\\deeper\\two.dat", block + block + "2"}};
    testing::write_tree_bundle(bundle, "D:\\App", files);
    int killed = 0;
    for (int kill_at = 1;; ++kill_at) {
        auto pc = TestMachine::create(R"({"files": [{"path": "D:\\App\\keep.dat", "text": "mine"}]})");
        const auto before = pc.state();
        const std::string journal = fmt::format("{}/journal-{}.json", dir, kill_at);
        const pid_t child = apply_killed_at(bundle, journal, kill_at);
        if (child == 0) break;
        ++killed;
        // A kill while the journal was being written leaves the writer's
        // temporary file beside it, under the name of the ended apply.
        const std::string leftover = fmt::format("{}/.kibrax-{}-0.tmp", dir, child);
        ASSERT_TRUE(fs::write_file(leftover, "{\"schema\"").has_value());
        // Files the journal named but the apply never reached are "already gone".
        ASSERT_TRUE(bundle_rollback(journal, false).has_value()) << "killed at " << kill_at;
        EXPECT_EQ(state_diff(before, pc.state()), std::vector<std::string>{}) << "killed at " << kill_at;
        EXPECT_FALSE(fs::exists(backup_folder(journal))) << "killed at " << kill_at;
        EXPECT_FALSE(fs::exists(leftover)) << "killed at " << kill_at;
        EXPECT_TRUE(fs::is_file(journal + ".undone")) << "killed at " << kill_at;
    }
    EXPECT_EQ(killed, 12);
}

}  // namespace
}  // namespace kibrax::bundle
