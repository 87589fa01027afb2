// The copy engine on a test machine: Windows paths across two drives.
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/test_machine.h"
#include "transfer/copy_tree.h"
#include "transfer/folder_scan.h"

namespace kibrax::transfer {
namespace {

using kibrax::testing::TestMachine;

TEST(MachineCopy, CopiesDocumentsToAnotherDriveAndChangesNothingElse) {
    auto m = TestMachine::create(R"({
        "files": [
            {"path": "C:\\Users\\ana\\Documents\\Cartas\\carta.txt", "text": "Olá"},
            {"path": "C:\\Users\\ana\\Documents\\planilha.xlsx", "size": 9000000, "mtime": 1700000000}
        ]
    })");
    // Taken before the copy, so the comparison further down also shows whether the source drive
    // was touched.
    auto before = m.state();
    std::atomic<bool> cancel{false};
    // The source is given in another letter case, as a user may type it.
    auto stats = copy_tree_verified("c:\\users\\ANA\\documents", "D:\\Backup\\Documentos",
                                    TransferOptions{true, false, false, true}, cancel, {});
    ASSERT_TRUE(stats.has_value()) << stats.error().chain();
    EXPECT_TRUE(stats->complete_and_clean());
    EXPECT_EQ(stats->files, 2u);
    EXPECT_EQ(stats->verified, 2u);
    EXPECT_EQ(m.read("D:\\Backup\\Documentos\\Cartas\\carta.txt"), "Olá");
    EXPECT_EQ(m.read("D:\\Backup\\Documentos\\planilha.xlsx"), m.read("C:\\Users\\ana\\Documents\\planilha.xlsx"));
    // The machine's JSON gives mtime in whole seconds, while fs::stat gives nanoseconds:
    // 1700000000 times 1,000,000,000 is the value expected here, so the copy has to carry the
    // source's time over.
    EXPECT_EQ(fs::stat("D:\\Backup\\Documentos\\planilha.xlsx")->mtime_ns, 1'700'000'000'000'000'000);

    std::vector<std::string> changes = kibrax::testing::state_diff(before, m.state());
    // A change other than an addition under D:\Backup fails here, such as a new time on a source
    // file.
    for (const std::string& c : changes) EXPECT_THAT(c, ::testing::StartsWith("added D:\\Backup")) << c;
    EXPECT_EQ(changes.size(), 5u);  // two folders, one folder inside, two files

    auto listing = count_folder("D:\\Backup\\Documentos", std::chrono::milliseconds(900));
    ASSERT_TRUE(listing.has_value());
    ASSERT_EQ(listing->size(), 2u);
    EXPECT_EQ((*listing)[0].name, "Cartas");
    // The count is in bytes, not letters: the last letter of "Olá" takes two bytes in UTF-8, so 1
    // + 1 + 2 = 4.
    EXPECT_EQ((*listing)[0].bytes, 4u);
    EXPECT_EQ((*listing)[1].modified, std::optional<uint64_t>(1'700'000'000));
}

TEST(MachineCopy, RefusesACopyIntoItselfThroughAnotherSpelling) {
    auto m = TestMachine::create(R"({"files": [{"path": "D:\\Fotos\\a.jpg", "text": "x"}]})");
    std::atomic<bool> cancel{false};
    // Once letter case, "." and "copia\.." are resolved, the destination is D:\Fotos\copia, which
    // lies below the source. Comparing the two texts as typed would miss that.
    auto r = copy_tree_verified("D:\\Fotos", "d:\\FOTOS\\.\\copia\\..\\copia", TransferOptions{}, cancel, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "destination cannot be inside source folder");
    // The refusal has to come before the destination folder is made, not after.
    EXPECT_FALSE(fs::exists("D:\\Fotos\\copia"));
}

}  // namespace
}  // namespace kibrax::transfer
