// Names looked up without letter case stay right while other programs change
// the folders under them, and the flush of many files answers each one.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/case_index.h"
#include "platform/faults.h"
#include "platform/file_version.h"
#include "platform/fs.h"
#include "support/test_machine.h"

namespace kibrax::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::TestMachine;

// Writes straight on the host, as another program would: never through the
// facade, so only the host's own notice of the change can reach the lookup.
void host_write(const std::string& host, const std::string& text) { std::ofstream(host) << text; }

TEST(CaseLookup, FollowsWhatOtherProgramsMakeRemoveAndRename) {
    auto m = TestMachine::create(R"({"files": [{"path": "C:\\d\\keep.txt", "text": "k"}]})");
    const std::string dir = m.host("C:\\d");
    // The folder is looked at once while the name is missing.
    EXPECT_FALSE(exists("C:\\d\\report.txt"));

    host_write(dir + "/REPORT.txt", "made");
    ASSERT_TRUE(exists("C:\\d\\report.txt"));
    EXPECT_EQ(*host_path("c:\\D\\Report.TXT"), dir + "/REPORT.txt");
    EXPECT_EQ(*read_file("C:\\d\\report.txt"), "made");

    stdfs::rename(dir + "/REPORT.txt", dir + "/Other.TXT");
    EXPECT_FALSE(exists("C:\\d\\report.txt"));
    EXPECT_EQ(*read_file("C:\\d\\other.txt"), "made");

    stdfs::remove(dir + "/Other.TXT");
    EXPECT_FALSE(exists("C:\\d\\other.txt"));
    // The name is free again: made now, it takes the case it is written in.
    EXPECT_EQ(*host_path("C:\\d\\other.txt"), dir + "/other.txt");
    // Moved in from another folder, and a folder made there.
    host_write(m.folder() + "/outside.txt", "moved");
    stdfs::rename(m.folder() + "/outside.txt", dir + "/MOVED.txt");
    stdfs::create_directory(dir + "/Sub");
    EXPECT_EQ(*read_file("C:\\d\\moved.TXT"), "moved");
    EXPECT_TRUE(is_dir("C:\\d\\SUB"));
    // A name made by the facade itself, in another case than asked later.
    ASSERT_TRUE(write_file("C:\\d\\Mine.txt", "mine").has_value());
    EXPECT_EQ(*read_file("C:\\d\\MINE.TXT"), "mine");
    EXPECT_EQ(*read_file("C:\\d\\KEEP.txt"), "k");
}

TEST(CaseLookup, AFolderReplacedUnderItsPathIsLookedAtAnew) {
    auto m = TestMachine::create(R"({"files": [{"path": "C:\\d\\old.txt", "text": "old"}]})");
    const std::string dir = m.host("C:\\d");
    EXPECT_EQ(*read_file("C:\\d\\OLD.TXT"), "old");
    stdfs::rename(dir, m.host("C:\\") + "/gone");
    stdfs::create_directory(dir);
    host_write(dir + "/New.txt", "new");
    EXPECT_FALSE(exists("C:\\d\\OLD.TXT"));
    EXPECT_EQ(*read_file("C:\\d\\NEW.TXT"), "new");
    // The folder that moved away is still right under its new name.
    EXPECT_EQ(*read_file("C:\\GONE\\old.TXT"), "old");
}

// A child made by fork must not take the changes its parent is told of.
TEST(CaseLookup, AForkedChildLeavesItsParentsNoticesAlone) {
    auto m = TestMachine::create(R"({"files": [{"path": "C:\\d\\a.txt", "text": "a"}]})");
    const std::string dir = m.host("C:\\d");
    EXPECT_FALSE(exists("C:\\d\\b.txt"));
    auto held = CaseFolder::open(dir);
    ASSERT_TRUE(held.has_value()) << held.error().chain();
    EXPECT_EQ((*held)->find("b.txt"), std::nullopt);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        host_write(dir + "/B.TXT", "b");
        // Its own lookups are right too, also in the folder held open before.
        ::_exit(exists("C:\\d\\b.txt") && (*held)->find("b.txt") == "B.TXT" ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(*read_file("C:\\d\\b.txt"), "b");
    EXPECT_EQ((*held)->find("b.txt"), "B.TXT");
}

// A share whose changes made elsewhere are not notified here: an overlay
// written to below it, as another PC writes to a network share. Each lookup
// lists the folder, so a name made there is found.
TEST(CaseLookup, AFileSystemWithoutNoticesIsListedAtEachLookup) {
    auto m = TestMachine::create(R"({"folders": ["C:\\share"]})");
    const std::string share = m.host("C:\\share"), below = m.folder() + "/below";
    for (const char* part : {"lower", "upper", "work"}) stdfs::create_directories(below + "/" + part);
    const std::string options = fmt::format("lowerdir={0}/lower,upperdir={0}/upper,workdir={0}/work", below);
    // The overlay is mounted in a child's own mount namespace: it goes with the child.
    enum { kFound = 0, kNoNamespace = 10, kNoMount, kFoundBeforeMade, kMissed };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(kNoNamespace);
        if (::mount("overlay", share.c_str(), "overlay", 0, options.c_str()) != 0) ::_exit(kNoMount);
        if (::mkdir((share + "/d").c_str(), 0755) != 0) ::_exit(kNoMount);
        // Looked at once while the name is missing.
        if (exists("C:\\share\\d\\report.txt")) ::_exit(kFoundBeforeMade);
        host_write(below + "/upper/d/REPORT.txt", "made");
        ::_exit(exists("C:\\share\\d\\report.txt") ? kFound : kMissed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace || WEXITSTATUS(status) == kNoMount)
        GTEST_SKIP() << "an overlay cannot be mounted here (needs root)";
    EXPECT_EQ(WEXITSTATUS(status), kFound) << "made below the overlay, REPORT.txt was "
                                           << (WEXITSTATUS(status) == kMissed ? "missed" : "found before it was made");
}

// More changes than the host keeps notices of: what was kept is dropped and
// the folder looked at again.
TEST(CaseLookup, MoreChangesThanTheHostKeepsAreNotLost) {
    auto m = TestMachine::create(R"({"files": [{"path": "C:\\d\\a.txt", "text": "a"}]})");
    const std::string dir = m.host("C:\\d");
    int queued = 16384;
    if (std::ifstream limit("/proc/sys/fs/inotify/max_queued_events"); limit) limit >> queued;
    EXPECT_FALSE(exists("C:\\d\\last.txt"));
    auto held = CaseFolder::open(dir);
    ASSERT_TRUE(held.has_value()) << held.error().chain();
    EXPECT_EQ((*held)->find("last.txt"), std::nullopt);
    for (int i = 0; i <= queued + 16; ++i) {
        const int fd = ::open(fmt::format("{}/F{}.TXT", dir, i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << i;
        ::close(fd);
    }
    host_write(dir + "/LAST.TXT", "last");
    EXPECT_EQ(*read_file("C:\\d\\last.txt"), "last");
    EXPECT_TRUE(exists(fmt::format("C:\\d\\f{}.txt", queued + 16)));
    host_write(dir + "/AFTER.TXT", "after");
    EXPECT_EQ((*held)->find("after.txt"), "AFTER.TXT");
    EXPECT_EQ((*held)->find(fmt::format("f{}.txt", queued)), fmt::format("F{}.TXT", queued));
}

// Names made while other names of the folder are being looked up: every
// lookup renews the folder's notice, and no change made at that moment may
// slip past it. Each number ends with both of its names known.
TEST(CaseLookup, NamesMadeDuringLookupsAreAllKnown) {
    auto m = TestMachine::create(R"({"files": [{"path": "C:\\d\\keep.txt", "text": "k"}]})");
    const std::string dir = m.host("C:\\d");
    constexpr int kNames = 3000;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(names_without_case(dir, "keep.txt").size(), 1u);
        std::thread maker([&] {
            for (int n = 0; n < kNames; ++n) host_write(fmt::format("{}/R{}-F{:04}", dir, round, n), "");
        });
        for (int n = 0; n < kNames; ++n) {
            host_write(fmt::format("{}/r{}-f{:04}", dir, round, n), "");
            (void)names_without_case(dir, fmt::format("r{}-f{:04}", round, n));
        }
        maker.join();
        int lost = 0;
        for (int n = 0; n < kNames; ++n)
            if (names_without_case(dir, fmt::format("r{}-f{:04}", round, n)).size() != 2) ++lost;
        EXPECT_EQ(lost, 0);
    }
}

// A folder held open answers for that very folder: what other programs make,
// rename and remove in it, also once it has moved and another folder took
// its path.
TEST(CaseLookup, AHeldFolderFollowsItsOwnNamesWhereverItGoes) {
    auto m = TestMachine::create(R"({"folders": ["C:\\d"]})");
    const std::string dir = m.host("C:\\d"), moved = m.host("C:\\") + "/moved";
    auto held = CaseFolder::open(dir);
    ASSERT_TRUE(held.has_value()) << held.error().chain();
    EXPECT_EQ((*held)->id(), *folder_id("C:\\d"));
    EXPECT_EQ((*held)->find("report.txt"), std::nullopt);
    host_write(dir + "/REPORT.txt", "made");
    EXPECT_EQ((*held)->find("Report.TXT"), "REPORT.txt");
    host_write(dir + "/report.TXT", "pair");
    auto both = (*held)->names("report.txt");
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, (std::vector<std::string>{"REPORT.txt", "report.TXT"}));
    stdfs::remove(dir + "/report.TXT");
    stdfs::rename(dir + "/REPORT.txt", dir + "/Other.TXT");
    EXPECT_EQ((*held)->find("report.txt"), std::nullopt);
    EXPECT_EQ((*held)->names("other.txt"), std::vector<std::string>{"Other.TXT"});

    stdfs::rename(dir, moved);
    stdfs::create_directory(dir);
    host_write(dir + "/New.txt", "new");
    host_write(moved + "/Later.txt", "later");
    EXPECT_EQ((*held)->find("new.txt"), std::nullopt);
    EXPECT_EQ((*held)->find("later.txt"), "Later.txt");
    EXPECT_EQ((*held)->find("other.txt"), "Other.TXT");
    // The path leads to the new folder now.
    EXPECT_EQ(find_without_case(dir, "new.txt"), "New.txt");
    EXPECT_EQ(find_without_case(dir, "other.txt"), std::nullopt);
}

TEST(CaseLookup, AHeldFolderIsNeverALinkNorAFile) {
    auto m = TestMachine::create(R"({"files": [{"path": "C:\\d\\f.txt", "text": "f"}]})");
    stdfs::create_directory_symlink(m.host("C:\\d"), m.host("C:\\") + "/link");
    auto link = CaseFolder::open(m.host("C:\\") + "/link");
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().os_code(), ENOTDIR);
    auto file = CaseFolder::open(m.host("C:\\d") + "/f.txt");
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().os_code(), ENOTDIR);
}

// Each folder held costs a descriptor: a copy into thousands of folders of a
// file each must not run out of them, so only so many are held at once.
TEST(CaseLookup, OnlySoManyFoldersAreHeldAtOnce) {
    auto m = TestMachine::create(R"({"folders": ["C:\\d"]})");
    const std::string dir = m.host("C:\\d");
    std::vector<std::shared_ptr<const CaseFolder>> held;
    for (size_t i = 0; i < CaseFolder::kMaxHeldFolders; ++i) {
        auto one = CaseFolder::open(dir);
        ASSERT_TRUE(one.has_value()) << i << ": " << one.error().chain();
        held.push_back(*one);
    }
    auto more = CaseFolder::open(dir);
    ASSERT_FALSE(more.has_value());
    EXPECT_EQ(more.error().os_code(), EMFILE);
    held.pop_back();
    EXPECT_TRUE(CaseFolder::open(dir).has_value());
}

// Threads that each make a name and look it up at once, while the others do
// the same in the same folder: a lookup sees every change made before it
// began, also while another thread's read of the notices is under way.
TEST(CaseLookup, EachLookupSeesWhatWasMadeBeforeItAmongManyThreads) {
    auto m = TestMachine::create(R"({"folders": ["C:\\d"]})");
    const std::string dir = m.host("C:\\d");
    auto held = CaseFolder::open(dir);
    ASSERT_TRUE(held.has_value()) << held.error().chain();
    struct Way {
        const char* name;
        std::function<std::optional<std::string>(std::string_view)> find;
    };
    const std::vector<Way> ways = {
        {"held open", [&](std::string_view n) { return (*held)->find(n); }},
        {"by path", [&](std::string_view n) { return find_without_case(dir, n); }},
    };
    constexpr int kThreads = 6, kNames = 1500;
    for (size_t w = 0; w < ways.size(); ++w) {
        SCOPED_TRACE(ways[w].name);
        std::atomic<int> missed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int n = 0; n < kNames; ++n) {
                    host_write(fmt::format("{}/W{}-T{}-N{:04}", dir, w, t, n), "");
                    if (ways[w].find(fmt::format("w{}-t{}-n{:04}", w, t, n)) == std::nullopt) ++missed;
                }
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(missed.load(), 0);
    }
}

TEST(SyncFiles, EachFileAnswersItsOwnOutcome) {
    auto m = TestMachine::create(R"({"files": [{"path": "C:\\d\\a.bin", "text": "a"},
                                               {"path": "C:\\d\\b.bin", "text": "b"},
                                               {"path": "D:\\c.bin", "text": "c"}]})");
    platform::inject_fault(m.host("C:\\d\\b.bin"), platform::FaultOp::Open, EIO);
    const std::vector<Status> done = sync_files({"C:\\d\\a.bin", "C:\\d\\b.bin", "C:\\d\\missing.bin", "D:\\c.bin"});
    platform::clear_faults();
    ASSERT_EQ(done.size(), 4u);
    EXPECT_TRUE(done[0].has_value());
    ASSERT_FALSE(done[1].has_value());
    EXPECT_EQ(done[1].error().os_code(), EIO);
    ASSERT_FALSE(done[2].has_value());
    EXPECT_EQ(done[2].error().os_code(), ENOENT);
    EXPECT_TRUE(done[3].has_value()) << done[3].error().message();
}

}  // namespace
}  // namespace kibrax::fs
