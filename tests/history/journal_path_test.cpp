// Journal names: the slug of a program or folder, a suffix when the name is
// taken, and names claimed on disk so that two moves never share one.
#include "history/journal_path.h"

#include <future>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "history/data_dir.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "support/test_machine.h"

namespace kibrax {
namespace {

TEST(JournalNames, Slugs) {
    struct Case {
        const char* name;
        const char* slug;
    } cases[] = {{"Foto & Vídeo (x64)", "foto---vídeo--x64"}, {"%%%", ""},
                 {"ΑΒΓ 7-Zip 23.01", "αβγ-7-zip-23-01"},       {"Área de Trabalho", "área-de-trabalho"},
                 {"  Vídeos!! ", "vídeos"},                     {"a--b", "a--b"}};
    for (const Case& c : cases) EXPECT_EQ(journal_slug(c.name), c.slug) << c.name;
}

TEST(JournalNames, ASuffixWhenTheNameIsTaken) {
    auto m = testing::TestMachine::create();
    const std::string first = unique_journal_path("C:\\j", "move-", "Tool", 100);
    EXPECT_EQ(first, "C:\\j\\move-tool-100.json");
    m.write(first, "{}");
    // Another program with the same slug in the same second.
    const std::string second = unique_journal_path("C:\\j", "move-", "TOOL!", 100);
    EXPECT_EQ(second, "C:\\j\\move-tool-100-2.json");
    ASSERT_TRUE(fs::create_dirs(second + ".files").has_value());
    EXPECT_EQ(unique_journal_path("C:\\j", "move-", "tool", 100), "C:\\j\\move-tool-100-3.json");
    EXPECT_EQ(unique_journal_path("C:\\j", "kibrax-move-", "%", 7), "C:\\j\\kibrax-move--7.json");
}

// Moves that compute the same journal name in the same second each get a
// name of their own: the first claims it on disk, the next one takes "-2".
TEST(JournalNames, NamesAreClaimedOnDisk) {
    auto m = testing::TestMachine::create();
    const std::string folder = "C:\\K\\journal";
    ASSERT_TRUE(fs::create_dirs(folder).has_value());
    std::vector<std::future<Result<std::string>>> claims;
    for (int i = 0; i < 8; ++i)
        claims.push_back(
            std::async(std::launch::async, [&] { return claim_journal_path(folder, "move-", "Tool", 7); }));
    std::set<std::string> names;
    for (auto& c : claims) {
        Result<std::string> name = c.get();
        ASSERT_TRUE(name.has_value()) << name.error().chain();
        names.insert(*name);
        EXPECT_TRUE(fs::is_file(*name));
    }
    EXPECT_EQ(names.size(), 8u);
    EXPECT_TRUE(names.contains("C:\\K\\journal\\move-tool-7.json"));
    EXPECT_TRUE(names.contains("C:\\K\\journal\\move-tool-7-8.json"));
    // A plan names the next free one without taking it.
    EXPECT_EQ(unique_journal_path(folder, "move-", "Tool", 7), "C:\\K\\journal\\move-tool-7-9.json");
    release_journal_claim("C:\\K\\journal\\move-tool-7.json");
    EXPECT_FALSE(fs::exists("C:\\K\\journal\\move-tool-7.json"));
    // A claim something was written into stays.
    m.write("C:\\K\\journal\\move-tool-7-2.json", "{}");
    release_journal_claim("C:\\K\\journal\\move-tool-7-2.json");
    EXPECT_TRUE(fs::exists("C:\\K\\journal\\move-tool-7-2.json"));
}

// A run's journal lies in the journal folder; a claim goes to the fallback
// folder only when the journal folder takes no new file.
TEST(JournalNames, ARunsJournalIsInTheJournalFolderElseInItsFallback) {
    auto m = testing::TestMachine::create(R"({"folders": ["C:\\Elsewhere"]})");
    const std::string dir = journal_dir().value();
    const std::string named = run_journal_path("folder", "Música", "C:\\Elsewhere", 5, JournalClaim::NameOnly);
    EXPECT_EQ(named, dir + "\\folder-música-5.json");
    EXPECT_FALSE(fs::exists(named));
    EXPECT_EQ(run_journal_path("folder", "Música", "C:\\Elsewhere", 5, JournalClaim::Claim), named);
    EXPECT_TRUE(fs::exists(named));

    platform::inject_fault(dir + "\\move-tool-6.json", platform::FaultOp::Open, EACCES);
    const std::string beside = run_journal_path("move", "Tool", "C:\\Elsewhere", 6, JournalClaim::Claim);
    EXPECT_EQ(beside, "C:\\Elsewhere\\kibrax-move-tool-6.json");
    EXPECT_TRUE(fs::exists(beside));
    platform::inject_fault(beside, platform::FaultOp::Open, EACCES);
    // Neither folder takes it: the name in the journal folder, unclaimed.
    EXPECT_EQ(run_journal_path("move", "Tool", "C:\\Elsewhere", 6, JournalClaim::Claim), dir + "\\move-tool-6.json");

    // No journal folder at all: the fallback's name.
    platform::inject_fault(dir, platform::FaultOp::Write, EACCES);
    EXPECT_EQ(run_journal_path("folder", "x", "C:\\Elsewhere", 7, JournalClaim::NameOnly),
              "C:\\Elsewhere\\kibrax-folder-x-7.json");
    platform::clear_faults();
}

}  // namespace
}  // namespace kibrax
