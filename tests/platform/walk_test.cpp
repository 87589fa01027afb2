// Folder walks: order, links, pruning, depth, problems, the open-folder cap.
#include "platform/walk.h"

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/faults.h"
#include "support/test_machine.h"

#include <fmt/format.h>

namespace kibrax::fs {
namespace {

using testing::TestMachine;

// A tree with a junction and a folder link inside, both pointing at real data.
const char* kTree = R"({
    "folders": ["D:\\T\\a\\deep", "D:\\T\\b", "D:\\Elsewhere\\x"],
    "files": [{"path": "D:\\T\\a\\1.txt", "text": "1"},
              {"path": "D:\\T\\a\\deep\\2.txt", "text": "22"},
              {"path": "D:\\T\\b\\3.txt", "text": "333"},
              {"path": "D:\\Elsewhere\\x\\big.bin", "size": 10}],
    "links": [{"path": "D:\\T\\j", "target": "D:\\Elsewhere", "type": "junction"},
              {"path": "D:\\T\\b\\l", "target": "D:\\Elsewhere\\x", "type": "dir"},
              {"path": "D:\\Top", "target": "D:\\T", "type": "junction"}]})";

// Entries are kept in the order walk reports them, and the callback returns true so the walk runs
// to its end. A failed walk is recorded as a test failure, but the entries seen so far still come
// back. EXPECT is used because ASSERT can return only from a void function.
std::vector<WalkEntry> collect(std::string_view root, WalkOptions options = {}) {
    std::vector<WalkEntry> out;
    auto r = walk(root, options, [&](const WalkEntry& e) {
        out.push_back(e);
        return true;
    });
    EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().chain());
    return out;
}

// A missing entry records a failure and yields 0, still a valid index into a non-empty list, so
// the test can go on. Some tests call this and drop the result, just to check that the entry is
// there.
size_t index_of(const std::vector<WalkEntry>& v, std::string_view rel) {
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i].rel == rel) return i;
    ADD_FAILURE() << "no entry " << rel;
    return 0;
}

TEST(Walk, FolderBeforeContentsAndLinksNeverFollowed) {
    auto m = TestMachine::create(kTree);
    auto all = collect("D:\\T");
    std::vector<std::string> rels;
    for (const auto& e : all) rels.push_back(e.rel);
    // The nine are the root, a, a\1.txt, a\deep, a\deep\2.txt, b, b\3.txt, b\l and j. The two
    // links count as entries themselves, and nothing behind them is added.
    EXPECT_EQ(all.size(), 9u) << ::testing::PrintToString(rels);
    EXPECT_EQ(all[0].rel, "");
    EXPECT_EQ(all[0].path, "D:\\T");
    EXPECT_EQ(all[0].kind, Kind::Dir);
    for (const char* child : {"a\\1.txt", "a\\deep", "a\\deep\\2.txt"})
        EXPECT_LT(index_of(all, "a"), index_of(all, child)) << child;
    EXPECT_LT(index_of(all, "a\\deep"), index_of(all, "a\\deep\\2.txt"));
    const auto& j = all[index_of(all, "j")];
    EXPECT_EQ(j.kind, Kind::Link);
    EXPECT_EQ(j.path, "D:\\T\\j");
    EXPECT_EQ(all[index_of(all, "b\\l")].kind, Kind::Link);
    for (const auto& e : all) EXPECT_EQ(e.rel.find("big.bin"), std::string::npos) << e.rel;
    const auto& three = all[index_of(all, "b\\3.txt")];
    EXPECT_EQ(three.size, 3u);
    EXPECT_EQ(three.depth, 2);
}

// The root is a real host folder here, with no test machine. rel still uses backslashes while path
// keeps the host's slashes, so path can be handed straight to read_file. The four entries are the
// root, a, a/b and the file.
TEST(Walk, HostRootsGiveHostPaths) {
    const kibrax::testing::TempFolder temp("kibrax-walk");
    std::string dir = temp.path();
    ASSERT_TRUE(create_dirs(dir + "/a/b").has_value());
    ASSERT_TRUE(write_file(dir + "/a/b/f", "x").has_value());
    auto all = collect(dir);
    ASSERT_EQ(all.size(), 4u);
    const auto& f = all[index_of(all, "a\\b\\f")];
    EXPECT_EQ(f.path, dir + "/a/b/f");
    EXPECT_EQ(*read_file(f.path), "x");
    ASSERT_TRUE(remove_tree(dir).has_value());
}

// A link given as the root is opened like a folder, unlike a link met on the way. The same nine
// entries come back, but paths are spelled from the root as given, not from the link's target.
TEST(Walk, RootLinkIsFollowed) {
    auto m = TestMachine::create(kTree);
    auto all = collect("D:\\Top");
    EXPECT_EQ(all.size(), 9u);
    EXPECT_EQ(all[0].kind, Kind::Dir);
    EXPECT_EQ(all[index_of(all, "a\\deep\\2.txt")].path, "D:\\Top\\a\\deep\\2.txt");
}

TEST(Walk, ContentsFirstPutsEachFolderAfterItsEntries) {
    auto m = TestMachine::create(kTree);
    WalkOptions o;
    o.order = WalkOrder::ContentsFirst;
    auto all = collect("D:\\T", o);
    EXPECT_EQ(all.size(), 9u);
    EXPECT_EQ(all.back().rel, "");
    EXPECT_GT(index_of(all, "a"), index_of(all, "a\\deep"));
    EXPECT_GT(index_of(all, "a\\deep"), index_of(all, "a\\deep\\2.txt"));
    EXPECT_GT(index_of(all, "b"), index_of(all, "b\\3.txt"));
}

TEST(Walk, PruningDepthRootAndStop) {
    auto m = TestMachine::create(kTree);
    WalkOptions prune;
    prune.descend = [](const WalkEntry& e) { return e.rel != "a"; };
    auto pruned = collect("D:\\T", prune);
    index_of(pruned, "a");  // the folder itself is still visited
    for (const auto& e : pruned) EXPECT_FALSE(e.rel.starts_with("a\\")) << e.rel;

    WalkOptions shallow;
    // Depth 1 means the root's direct children: a is listed, a\1.txt at depth 2 is not.
    shallow.max_depth = 1;
    shallow.include_root = false;
    auto top = collect("D:\\T", shallow);
    EXPECT_EQ(top.size(), 3u);  // a, b, j
    for (const auto& e : top) EXPECT_EQ(e.depth, 1);

    int seen = 0;
    // The visitor returns false on its third call, since 3 < 3 fails, and no fourth call follows.
    // Stopping this way is a success, not an error.
    auto r = walk("D:\\T", {}, [&](const WalkEntry&) { return ++seen < 3; });
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(seen, 3);

    auto file = collect("D:\\T\\b\\3.txt");
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0].kind, Kind::File);
    EXPECT_FALSE(walk("D:\\Nothing", {}, [](const WalkEntry&) { return true; }).has_value());
}

TEST(Walk, UnreadableEntriesArePassedOverAndReported) {
    auto m = TestMachine::create(kTree);
    // One fault hits the listing of a folder, the other the details of a single file. The folder
    // is still reported and only its contents are lost; the file gets no entry at all.
    platform::inject_fault("D:\\T\\a", platform::FaultOp::List, EACCES);
    platform::inject_fault("D:\\T\\b\\3.txt", platform::FaultOp::Stat, EIO);
    std::vector<WalkProblem> problems;
    WalkOptions o;
    o.problems = &problems;
    auto all = collect("D:\\T", o);
    index_of(all, "a");
    for (const auto& e : all) {
        EXPECT_FALSE(e.rel.starts_with("a\\")) << e.rel;
        EXPECT_NE(e.rel, "b\\3.txt");
    }
    ASSERT_EQ(problems.size(), 2u);
    // The file system decides which comes first.
    std::sort(problems.begin(), problems.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
    EXPECT_EQ(problems[0].path, "D:\\T\\a");
    EXPECT_EQ(problems[0].error.os_code(), EACCES);
    EXPECT_EQ(problems[1].path, "D:\\T\\b\\3.txt");
    EXPECT_EQ(problems[1].error.os_code(), EIO);
    // Without a problem list the walk is just as complete.
    EXPECT_EQ(collect("D:\\T").size(), all.size());
    // A root that cannot be listed fails the walk, whereas the same fault on a folder below it is
    // only a problem to pass over.
    platform::inject_fault("D:\\T", platform::FaultOp::List, EACCES);
    EXPECT_FALSE(walk("D:\\T", {}, [](const WalkEntry&) { return true; }).has_value());
}

TEST(Walk, OpenFolderCapDoesNotLoseEntries) {
    // A chain twelve folders deep, three files in each.
    nlohmann::json files = nlohmann::json::array();
    std::string path = "C:\\n";
    for (int i = 0; i < 12; ++i) {
        path += "\\d" + std::to_string(i);
        for (int k = 0; k < 3; ++k) files.push_back({{"path", path + "\\f" + std::to_string(k)}});
    }
    auto m = TestMachine::create(nlohmann::json{{"files", files}});
    WalkOptions capped;
    // Two is far below the twelve levels, so the walk cannot keep each level open on its way down,
    // yet what is left in the outer folders must still be reported.
    capped.max_open_dirs = 2;
    auto with_cap = collect("C:\\n", capped);
    auto without = collect("C:\\n");
    // One root, 12 folders and 12 x 3 = 36 files make 49. The sizes are asserted equal before the
    // loop because it indexes both lists with one counter.
    EXPECT_EQ(with_cap.size(), 1u + 12u + 36u);
    ASSERT_EQ(with_cap.size(), without.size());
    for (size_t i = 0; i < without.size(); ++i) EXPECT_EQ(with_cap[i].rel, without[i].rel);
}

}  // namespace
}  // namespace kibrax::fs

namespace kibrax::fs {
namespace {

TEST(Listing, NtfsDrivesListByNameWithoutCase) {
    nlohmann::json files = nlohmann::json::array();
    for (const char* drive : {"C", "E"})
        for (const char* n : {"b", "_x", "Z", "A", "c", "ábc", "Ábd", "10", "9"})
            files.push_back({{"path", fmt::format("{}:\\d\\{}", drive, n)}});
    auto m = testing::TestMachine::create(nlohmann::json{
        {"drives", {{{"letter", "E"}, {"filesystem", "FAT32"}, {"kind", "removable"}}}}, {"files", files}});
    // Names compare character by character as if in upper case: 10 precedes 9 because 1 < 9, and
    // _x follows Z because the underscore comes after the capitals, though before the small
    // letters. Á and á count as equal, so ábc and Ábd are told apart by c and d.
    const std::vector<std::string> ntfs = {"10", "9", "A", "b", "c", "Z", "_x", "ábc", "Ábd"};
    std::vector<std::string> listed, walked, host_order;
    auto on_c = list("C:\\d");
    ASSERT_TRUE(on_c.has_value());
    for (const auto& e : *on_c) listed.push_back(e.name);
    EXPECT_EQ(listed, ntfs);
    ASSERT_TRUE(walk("C:\\d", {.include_root = false}, [&](const WalkEntry& e) {
        walked.push_back(e.rel);
        return true;
    }).has_value());
    EXPECT_EQ(walked, ntfs);
    auto on_e = list("E:\\d");
    ASSERT_TRUE(on_e.has_value());
    for (const auto& e : *on_e) host_order.push_back(e.name);
    // The order on E is left open, so both lists are sorted by bytes before the comparison. The
    // NTFS order ignores case and therefore needs sorting too.
    std::vector<std::string> sorted = host_order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> expected_set = ntfs;
    std::sort(expected_set.begin(), expected_set.end());
    EXPECT_EQ(sorted, expected_set);
}

}  // namespace
}  // namespace kibrax::fs
