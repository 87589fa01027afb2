// Folder measurement: one listing, sizes, order, the shared time budget.
#include "transfer/folder_scan.h"

#include <cerrno>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/faults.h"
#include "platform/fs.h"
#include "temp_tree.h"

namespace kibrax::transfer {
namespace {

using kibrax::testing::TempTree;
using namespace std::chrono_literals;

// Keeps the order of the entries, so a check on the names is also a check on the sorting.
std::vector<std::string> names(const std::vector<ScanEntry>& entries) {
    std::vector<std::string> out;
    for (const ScanEntry& e : entries) out.push_back(e.name);
    return out;
}

// The reference points into the caller's vector and is good only while that vector lives
// unchanged. A missing name throws, which ends the test as failed.
const ScanEntry& find(const std::vector<ScanEntry>& entries, const std::string& name) {
    for (const ScanEntry& e : entries)
        if (e.name == name) return e;
    throw std::runtime_error("no entry " + name);
}

TEST(CountFolder, EmptyFolderGivesNoEntries) {
    TempTree t;
    auto r = count_folder(t.win(), 900ms);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
}

TEST(CountFolder, MeasuresEntriesAndOrdersFoldersFirstThenByName) {
    TempTree t;
    t.write("B", "12345");
    t.write("a", "1");
    t.write("zeta\\x.bin", std::string(1000, 'x'));
    // Together with x.bin this gives zeta 1000 + 24 = 1024 bytes in two files. The empty folder
    // hollow adds to neither number.
    t.write("zeta\\deep\\y.bin", std::string(24, 'y'));
    t.mkdir("zeta\\deep\\hollow");
    t.write("Alpha\\one", "1");
    t.write("elsewhere\\big.bin", std::string(5000, 'e'));
    // If this junction were followed, zeta would show three files and 6024 bytes instead of two
    // and 1024.
    ASSERT_TRUE(fs::create_junction(t.win("elsewhere"), t.win("zeta\\jump")).has_value());
    ASSERT_TRUE(fs::create_junction(t.win("elsewhere"), t.win("junction")).has_value());
    // The time is in nanoseconds and lies 0.999 s past a whole second. The entry must show
    // 1'700'000'000, so the fraction is dropped, not rounded.
    ASSERT_TRUE(fs::set_mtime(t.win("a"), 1'700'000'000'999'000'000).has_value());

    auto r = count_folder(t.win(), 900ms);
    ASSERT_TRUE(r.has_value());
    // Case is ignored, as plain byte order would put "B" before "a". The junction is sorted among
    // the files, although it leads to a folder.
    EXPECT_THAT(names(*r), ::testing::ElementsAre("Alpha", "elsewhere", "zeta", "a", "B", "junction"));

    const ScanEntry& zeta = find(*r, "zeta");
    EXPECT_TRUE(zeta.is_dir);
    EXPECT_EQ(zeta.files, 2u);  // the junction inside is not walked
    EXPECT_EQ(zeta.bytes, 1024u);
    EXPECT_FALSE(zeta.partial);
    EXPECT_EQ(zeta.path, t.win("zeta"));

    const ScanEntry& junction = find(*r, "junction");
    EXPECT_FALSE(junction.is_dir);
    EXPECT_EQ(junction.files, 1u);
    EXPECT_FALSE(junction.partial);

    const ScanEntry& a = find(*r, "a");
    EXPECT_FALSE(a.is_dir);
    EXPECT_EQ(a.bytes, 1u);
    EXPECT_EQ(a.files, 1u);
    EXPECT_EQ(a.modified, std::optional<uint64_t>(1'700'000'000));
}

// With no time at all the folders are still listed, but nothing inside them is counted. The file
// directly in the measured folder keeps its size of 3, since it needs no walk.
TEST(CountFolder, SpentBudgetLeavesEveryFolderPartialAndEmpty) {
    TempTree t;
    t.write("one\\f", "x");
    t.write("two\\g", "y");
    t.write("file", "abc");
    auto r = count_folder(t.win(), 0ns);
    ASSERT_TRUE(r.has_value());
    for (const char* dir : {"one", "two"}) {
        const ScanEntry& e = find(*r, dir);
        EXPECT_TRUE(e.partial) << dir;
        EXPECT_EQ(e.files, 0u);
        EXPECT_EQ(e.bytes, 0u);
    }
    EXPECT_FALSE(find(*r, "file").partial);
    EXPECT_EQ(find(*r, "file").bytes, 3u);
}

TEST(CountFolder, HugeFolderIsCutShortAtTheBudget) {
    TempTree t;
    const int count = 10000;
    t.mkdir("huge");
    // Each file holds one byte, so the byte total must equal the file count wherever the walk is
    // cut off.
    for (int i = 0; i < count; ++i) std::ofstream(t.host("huge/f" + std::to_string(i))) << "x";
    auto r = count_folder(t.win(), 1ms);
    ASSERT_TRUE(r.has_value());
    const ScanEntry& huge = find(*r, "huge");
    EXPECT_TRUE(huge.partial);
    EXPECT_LT(huge.files, uint64_t(count));
    EXPECT_EQ(huge.bytes, huge.files);

    // The same folder with ample time gives all 10000 files, which shows that the budget alone
    // caused the short count.
    auto whole = count_folder(t.win(), std::chrono::seconds(60));
    ASSERT_TRUE(whole.has_value());
    EXPECT_FALSE(find(*whole, "huge").partial);
    EXPECT_EQ(find(*whole, "huge").files, uint64_t(count));
}

TEST(CountFolder, TimeBeforeNineteenSeventyIsNull) {
    TempTree t;
    t.write("old", "x");
    // Five seconds before the epoch. The field is an unsigned count of seconds and cannot hold
    // that, so it stays empty.
    ASSERT_TRUE(fs::set_mtime(t.win("old"), -5'000'000'000).has_value());
    auto r = count_folder(t.win(), 900ms);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(find(*r, "old").modified, std::nullopt);
}

// A missing path and a plain file give the same message, while a folder that exists but cannot be
// listed gives a different one.
TEST(CountFolder, FailsForWhatIsNotAReadableFolder) {
    TempTree t;
    t.write("file", "x");
    t.mkdir("locked");
    auto missing = count_folder(t.win("nope"), 900ms);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "not a folder: " + t.win("nope"));
    auto file = count_folder(t.win("file"), 900ms);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().message(), "not a folder: " + t.win("file"));

    platform::inject_fault(t.win("locked"), platform::FaultOp::List, EACCES);
    auto locked = count_folder(t.win("locked"), 900ms);
    // Cleared before the assertions, because a failing ASSERT leaves the test at once and would
    // leave the fault set for later tests.
    platform::clear_faults();
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().message(), "reading " + t.win("locked"));
}

// An unreadable folder further down does not fail the call. Only ok.txt counts, giving one file of
// 2 bytes; with hidden.txt it would be two files and 15 bytes.
TEST(CountFolder, UnreadableSubfolderCountsWhatCouldBeRead) {
    TempTree t;
    t.write("sub\\ok.txt", "12");
    t.write("sub\\locked\\hidden.txt", "never counted");
    platform::inject_fault(t.win("sub\\locked"), platform::FaultOp::List, EACCES);
    auto r = count_folder(t.win(), 900ms);
    platform::clear_faults();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(find(*r, "sub").files, 1u);
    EXPECT_EQ(find(*r, "sub").bytes, 2u);
}

}  // namespace
}  // namespace kibrax::transfer
