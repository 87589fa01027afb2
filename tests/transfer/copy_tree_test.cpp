// The verified copy engine on real folders: what is copied, counted, refused,
// kept, removed and reported.
#include "transfer/copy_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/faults.h"
#include "platform/fs.h"
#include "temp_tree.h"
#include "transfer/file_copy.h"
#include "util/digest.h"

namespace kibrax::transfer {
namespace {

using kibrax::testing::pattern;
using kibrax::testing::TempTree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr int64_t kOldTime = 1'000'000'000'123'456'789;  // 2001, with nanoseconds

struct CopyRun {
    Result<TransferStats> result = fail("not run");
    std::vector<CopyProgress> reports;
};

CopyRun copy(const std::string& src, const std::string& dst, TransferOptions options,
         std::atomic<bool>* cancel = nullptr, std::function<void(const CopyProgress&)> also = {}) {
    static std::atomic<bool> never{false};
    CopyRun run;
    run.result = copy_tree_verified(src, dst, options, cancel ? *cancel : never, [&](const CopyProgress& p) {
        run.reports.push_back(p);
        if (also) also(p);
    });
    return run;
}

TransferOptions opts(bool verify, bool overwrite, bool delete_source, bool resume) {
    return TransferOptions{verify, overwrite, delete_source, resume};
}

// A small tree: nested folders, an empty file, an empty folder, and a file
// that spans several blocks so the pipelined path runs too.
struct Sample {
    TempTree t;
    std::string big = pattern(2 * kBlockSize + 12345, 7);
    Sample() {
        t.write("src\\a.txt", "alpha");
        t.write("src\\empty.bin", "");
        t.write("src\\sub\\deeper\\c.dat", pattern(70000, 3));
        t.write("src\\sub\\big.bin", big);
        t.mkdir("src\\hollow");
        EXPECT_TRUE(fs::set_mtime(t.win("src\\sub\\big.bin"), kOldTime).has_value());
        EXPECT_TRUE(fs::set_mtime(t.win("src\\a.txt"), kOldTime).has_value());
    }
    uint64_t total_bytes() const { return 5 + 0 + 70000 + big.size(); }
};

TEST(CopyTree, CopiesEveryFileWithItsTimeAndReportsTotals) {
    Sample s;
    CopyRun run = copy(s.t.win("src"), s.t.win("dst"), opts(true, false, false, false));
    ASSERT_TRUE(run.result.has_value()) << run.result.error().chain();
    const TransferStats& st = *run.result;
    EXPECT_THAT(st.errors, IsEmpty());
    EXPECT_THAT(st.failed, IsEmpty());
    EXPECT_EQ(st.files, 4u);
    EXPECT_EQ(st.verified, 4u);
    EXPECT_EQ(st.bytes, s.total_bytes());
    EXPECT_EQ(st.dirs, 3u);  // sub, sub\deeper, hollow
    EXPECT_EQ(st.skipped + st.resumed + st.links, 0u);
    EXPECT_FALSE(st.cancelled);
    EXPECT_TRUE(st.complete_and_clean());

    EXPECT_EQ(s.t.read("dst\\a.txt"), "alpha");
    EXPECT_EQ(s.t.read("dst\\empty.bin"), "");
    EXPECT_EQ(s.t.read("dst\\sub\\deeper\\c.dat"), pattern(70000, 3));
    EXPECT_EQ(s.t.read("dst\\sub\\big.bin"), s.big);
    EXPECT_TRUE(fs::is_dir(s.t.win("dst\\hollow")));
    EXPECT_EQ(fs::stat(s.t.win("dst\\sub\\big.bin"))->mtime_ns, kOldTime);
    EXPECT_EQ(fs::stat(s.t.win("dst\\a.txt"))->mtime_ns, kOldTime);
    EXPECT_TRUE(s.t.exists("src\\a.txt"));  // the source is never touched without delete_source

    ASSERT_GE(run.reports.size(), 2u);
    const CopyProgress& first = run.reports.front();
    EXPECT_EQ(first.files_done, 0u);
    EXPECT_EQ(first.bytes_done, 0u);
    EXPECT_EQ(first.files_total, 4u);
    EXPECT_EQ(first.bytes_total, s.total_bytes());
    EXPECT_EQ(first.current, "");
    const CopyProgress& last = run.reports.back();
    EXPECT_EQ(last.files_done, 4u);
    EXPECT_EQ(last.bytes_done, s.total_bytes());
}

// Small copies queue per folder and a thread takes over from a long queue:
// a folder of far more files than a queue holds, next to many small folders,
// comes out whole, each file once with its own digest; files at and just
// past the size the caller's thread copies alone come out too.
TEST(CopyTree, ManyFilesInOneFolderAndAcrossFoldersAreEachCopiedOnce) {
    TempTree t;
    std::map<std::string, std::string> want;  // rel -> content
    auto add = [&](const std::string& rel, std::string content) {
        t.write("src\\" + rel, content);
        want[rel] = std::move(content);
    };
    for (int i = 0; i < 700; ++i) add(fmt::format("crowd\\f{:03}.bin", i), pattern(size_t(i % 7) * 300, i));
    for (int d = 0; d < 24; ++d)
        for (int i = 0; i < 3; ++i) add(fmt::format("d{:02}\\g{}.bin", d, i), pattern(size_t(100 + d), d * 3 + i));
    add("edge\\block.bin", pattern(kBlockSize, 1));
    add("edge\\block+1.bin", pattern(kBlockSize + 1, 2));

    CopyRun run = copy(t.win("src"), t.win("dst"), opts(true, false, false, false));
    ASSERT_TRUE(run.result.has_value()) << run.result.error().chain();
    const TransferStats& st = *run.result;
    EXPECT_THAT(st.errors, IsEmpty());
    EXPECT_EQ(st.files, want.size());
    EXPECT_EQ(st.verified, want.size());
    std::map<std::string, std::string> digests;
    for (const auto& d : st.digests) EXPECT_TRUE(digests.emplace(d.rel, d.sha256).second) << d.rel;
    ASSERT_EQ(digests.size(), want.size());
    for (const auto& [rel, content] : want) {
        EXPECT_EQ(t.read("dst\\" + rel), content) << rel;
        EXPECT_EQ(digests[rel], sha256_bytes_hex(content)) << rel;
    }
}

TEST(CopyTree, WithoutVerifyCopiesTheSameButConfirmsNothing) {
    Sample s;
    CopyRun run = copy(s.t.win("src"), s.t.win("dst"), opts(false, false, false, false));
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(run.result->files, 4u);
    EXPECT_EQ(run.result->verified, 0u);
    EXPECT_EQ(s.t.read("dst\\sub\\big.bin"), s.big);
}

TEST(CopyTree, EmptySourceMakesTheDestinationAndTwoReports) {
    TempTree t;
    t.mkdir("src");
    CopyRun run = copy(t.win("src"), t.win("new\\dst"), opts(true, true, false, true));
    ASSERT_TRUE(run.result.has_value());
    EXPECT_TRUE(fs::is_dir(t.win("new\\dst")));
    EXPECT_EQ(run.result->files + run.result->dirs + run.result->bytes, 0u);
    ASSERT_EQ(run.reports.size(), 2u);
    for (const CopyProgress& p : run.reports) {
        EXPECT_EQ(p.files_done + p.files_total + p.bytes_done + p.bytes_total, 0u);
        EXPECT_EQ(p.current, "");
    }
}

TEST(CopyTree, RefusesBadSourcesAndNestedDestinationsBeforeCreatingAnything) {
    TempTree t;
    t.write("src\\f.txt", "x");
    t.write("plain.txt", "x");
    ASSERT_TRUE(fs::create_junction(t.win("src"), t.win("alias")).has_value());
    struct Case {
        std::string src, dst, message, must_not_exist;
    };
    const std::string root = t.win();
    const std::vector<Case> cases = {
        {t.win("missing"), t.win("out"), "source is not a folder: " + t.win("missing"), "out"},
        {t.win("plain.txt"), t.win("out"), "source is not a folder: " + t.win("plain.txt"), "out"},
        {t.win("src"), t.win("src"), "source and destination are the same folder", ""},
        {t.win("src"), t.win("src\\x\\.."), "source and destination are the same folder", ""},
        {t.win("src"), root + "\\.\\src", "source and destination are the same folder", ""},
        {t.win("src"), t.win("alias"), "source and destination are the same folder", ""},
        {t.win("alias"), t.win("src"), "source and destination are the same folder", ""},
        {t.win("src"), t.win("SRC"), "source and destination are the same folder", ""},
        {t.win("src"), t.win("src\\inner"), "destination cannot be inside source folder", "src\\inner"},
        {t.win("src"), t.win("src\\a\\..\\b\\c"), "destination cannot be inside source folder", "src\\b"},
        {t.win("src"), t.win("alias\\deep\\er"), "destination cannot be inside source folder", "src\\deep"},
        {t.win("alias"), t.win("src\\x"), "destination cannot be inside source folder", "src\\x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src + " -> " + c.dst);
        CopyRun run = copy(c.src, c.dst, opts(true, true, false, false));
        ASSERT_FALSE(run.result.has_value());
        EXPECT_EQ(run.result.error().message(), c.message);
        EXPECT_TRUE(run.reports.empty());
        if (!c.must_not_exist.empty()) {
            EXPECT_FALSE(t.exists(c.must_not_exist));
        }
    }
    // A sibling whose name merely starts like the source is not inside it.
    CopyRun sibling = copy(t.win("src"), t.win("src2"), opts(true, true, false, false));
    ASSERT_TRUE(sibling.result.has_value());
    EXPECT_EQ(t.read("src2\\f.txt"), "x");
}

TEST(CopyTree, DestinationThatCannotBeCreatedIsReportedWithItsPath) {
    TempTree t;
    t.write("src\\f.txt", "x");
    t.write("blocker", "a file where a folder should go");
    const std::string dst = t.win("blocker\\out");
    CopyRun run = copy(t.win("src"), dst, opts(true, true, false, false));
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().message(), "creating " + dst);
    ASSERT_NE(run.result.error().cause(), nullptr);
    EXPECT_THAT(run.result.error().cause()->message(), HasSubstr("(os error "));
}

// A second run over a complete copy, under every combination that matters.
TEST(CopyTree, SecondRunOverACompleteCopy) {
    struct Case {
        const char* name;
        TransferOptions options;
        uint64_t files, skipped, resumed, verified;
        bool rewritten;  // the destination files were written again
    };
    const std::vector<Case> cases = {
        {"neither overwrite nor resume skips all", opts(true, false, false, false), 0, 4, 0, 0, false},
        {"resume accepts all and writes nothing", opts(false, false, false, true), 4, 0, 4, 4, false},
        {"resume with overwrite still writes nothing", opts(true, true, false, true), 4, 0, 4, 4, false},
        {"overwrite copies all again", opts(true, true, false, false), 4, 0, 0, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sample s;
        ASSERT_TRUE(copy(s.t.win("src"), s.t.win("dst"), opts(true, false, false, false)).result.has_value());
        // A different time on every copy shows which ones were written again.
        for (const char* rel : {"dst\\a.txt", "dst\\empty.bin", "dst\\sub\\deeper\\c.dat", "dst\\sub\\big.bin"})
            ASSERT_TRUE(fs::set_mtime(s.t.win(rel), 42'000'000'000).has_value());

        CopyRun run = copy(s.t.win("src"), s.t.win("dst"), c.options);
        ASSERT_TRUE(run.result.has_value());
        const TransferStats& st = *run.result;
        EXPECT_THAT(st.errors, IsEmpty());
        EXPECT_EQ(st.files, c.files);
        EXPECT_EQ(st.skipped, c.skipped);
        EXPECT_EQ(st.resumed, c.resumed);
        EXPECT_EQ(st.verified, c.verified);
        EXPECT_EQ(st.bytes, c.files == 0 ? 0 : s.total_bytes());
        int64_t big_time = fs::stat(s.t.win("dst\\sub\\big.bin"))->mtime_ns;
        EXPECT_EQ(big_time, c.rewritten ? kOldTime : 42'000'000'000);
        EXPECT_EQ(s.t.read("dst\\sub\\big.bin"), s.big);
    }
}

TEST(CopyTree, ResumeCopiesAgainWhatDiffersEvenWithoutOverwrite) {
    TempTree t;
    t.write("src\\same-size.txt", "source!");
    t.write("src\\shorter.txt", "the whole text");
    t.write("src\\big.bin", pattern(kBlockSize + 5, 1));
    t.write("dst\\same-size.txt", "stale!!");
    t.write("dst\\shorter.txt", "the who");
    std::string big_stale = pattern(kBlockSize + 5, 1);
    big_stale[kBlockSize + 2] ^= 1;
    t.write("dst\\big.bin", big_stale);

    CopyRun run = copy(t.win("src"), t.win("dst"), opts(true, false, false, true));
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(run.result->files, 3u);
    EXPECT_EQ(run.result->resumed, 0u);
    EXPECT_EQ(run.result->skipped, 0u);
    EXPECT_EQ(t.read("dst\\same-size.txt"), "source!");
    EXPECT_EQ(t.read("dst\\shorter.txt"), "the whole text");
    EXPECT_EQ(t.read("dst\\big.bin"), pattern(kBlockSize + 5, 1));
}

TEST(CopyTree, LinksAreCountedNeverCopiedAndKeepTheSource) {
    TempTree t;
    t.write("elsewhere\\secret.txt", "not part of the tree");
    t.write("src\\f.txt", "x");
    ASSERT_TRUE(fs::create_symlink(t.win("elsewhere\\secret.txt"), t.win("src\\file-link"), false).has_value());
    ASSERT_TRUE(fs::create_junction(t.win("elsewhere"), t.win("src\\junction")).has_value());

    CopyRun run = copy(t.win("src"), t.win("dst"), opts(true, false, true, false));
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(run.result->links, 2u);
    EXPECT_EQ(run.result->skipped, 2u);
    EXPECT_EQ(run.result->files, 1u);
    EXPECT_FALSE(t.exists("dst\\file-link"));
    EXPECT_FALSE(t.exists("dst\\junction"));
    // Links block the removal of the source.
    EXPECT_EQ(t.read("src\\f.txt"), "x");
    EXPECT_TRUE(t.exists("src\\junction"));
    EXPECT_EQ(t.read("elsewhere\\secret.txt"), "not part of the tree");
}

TEST(CopyTree, SourceThatIsAJunctionIsFollowed) {
    TempTree t;
    t.write("real\\sub\\f.txt", "through the junction");
    ASSERT_TRUE(fs::create_junction(t.win("real"), t.win("alias")).has_value());
    CopyRun run = copy(t.win("alias"), t.win("dst"), opts(true, false, false, false));
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(run.result->files, 1u);
    EXPECT_EQ(t.read("dst\\sub\\f.txt"), "through the junction");
}

TEST(CopyTree, DeleteSourceRemovesTheWholeSourceAfterACleanCopy) {
    Sample s;
    CopyRun run = copy(s.t.win("src"), s.t.win("dst"), opts(true, false, true, false));
    ASSERT_TRUE(run.result.has_value());
    EXPECT_TRUE(run.result->complete_and_clean());
    EXPECT_FALSE(s.t.exists("src"));
    EXPECT_EQ(s.t.read("dst\\sub\\big.bin"), s.big);
    EXPECT_TRUE(fs::is_dir(s.t.win("dst\\hollow")));
}

TEST(CopyTree, DeleteSourceAfterResumeRemovesTheSourceToo) {
    Sample s;
    ASSERT_TRUE(copy(s.t.win("src"), s.t.win("dst"), opts(true, false, false, false)).result.has_value());
    CopyRun run = copy(s.t.win("src"), s.t.win("dst"), opts(true, false, true, true));
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(run.result->resumed, 4u);
    EXPECT_FALSE(s.t.exists("src"));
}

TEST(CopyTree, DeleteSourceKeepsEverythingWhenAFileIsSkipped) {
    Sample s;
    s.t.write("dst\\a.txt", "already here");
    CopyRun run = copy(s.t.win("src"), s.t.win("dst"), opts(true, false, true, false));
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(run.result->skipped, 1u);
    EXPECT_EQ(s.t.read("dst\\a.txt"), "already here");
    EXPECT_EQ(s.t.read("src\\a.txt"), "alpha");
    EXPECT_EQ(s.t.read("src\\sub\\big.bin"), s.big);
}

TEST(CopyTree, DeleteSourceKeepsAFileThatChangedAfterItWasCopied) {
    TempTree t;
    t.write("src\\a.txt", "first version");
    t.write("src\\b.txt", "b");
    // A report is due after every file when the callback itself takes longer
    // than the report interval: a hook right after each copied file.
    bool edited = false;
    auto after_each = [&](const CopyProgress& p) {
        if (p.current == "a.txt" && !edited) {
            edited = true;
            std::ofstream(t.host("src/a.txt"), std::ios::app) << ", edited during the copy";
            ASSERT_TRUE(fs::set_mtime(t.win("src\\a.txt"), kOldTime).has_value());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(130));
    };
    CopyRun run = copy(t.win("src"), t.win("dst"), opts(true, false, true, false), nullptr, after_each);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_THAT(run.result->errors, ElementsAre("a.txt: changed during the copy, kept in the source"));
    EXPECT_EQ(t.read("src\\a.txt"), "first version, edited during the copy");
    EXPECT_EQ(t.read("dst\\a.txt"), "first version");
    EXPECT_FALSE(t.exists("src\\b.txt"));
    EXPECT_EQ(t.read("dst\\b.txt"), "b");
}

// Before a verified file leaves the source it is read once more, and its
// digest must be the copy's: a rewrite that keeps the size and puts the time
// back, or a disk whose reads handed the copy other bytes for a while, keeps
// it; the copy, which holds bytes the file as it stands never held, leaves
// the target's name and the counts.
TEST(CopyTree, DeleteSourceRereadsEachFileBeforeRemovingIt) {
    struct Case {
        const char* name;
        std::function<void(const TempTree&)> during;  // after a.bin is copied
        std::function<void(const TempTree&)> before;  // before the copy
    };
    const std::string first = pattern(6000, 1);
    std::string same_size = first;
    same_size[10] = char(~same_size[10]);
    const std::vector<Case> cases = {
        {"same-size rewrite with its time put back",
         [&](const TempTree& t) {
             t.write("src\\a.bin", same_size);
             ASSERT_TRUE(fs::set_mtime(t.win("src\\a.bin"), kOldTime).has_value());
         },
         [](const TempTree&) {}},
        {"reads that handed back other bytes while copying",
         [](const TempTree&) { platform::clear_faults(); },
         [](const TempTree& t) { platform::inject_fault(t.win("src\\a.bin"), platform::FaultOp::Corrupt, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        t.write("src\\a.bin", first);
        ASSERT_TRUE(fs::set_mtime(t.win("src\\a.bin"), kOldTime).has_value());
        c.before(t);
        bool done = false;
        // The start report takes longer than the report interval, so a report
        // follows the first copied file: a hook right after it.
        auto hook = [&](const CopyProgress& p) {
            if (p.files_done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(130));
            if (p.files_done == 1 && !done) {
                done = true;
                c.during(t);
            }
        };
        CopyRun run = copy(t.win("src"), t.win("dst"), opts(true, false, true, false), nullptr, hook);
        platform::clear_faults();
        ASSERT_TRUE(done);
        ASSERT_TRUE(run.result.has_value());
        EXPECT_THAT(run.result->errors, ElementsAre("a.bin: changed during the copy, kept in the source"));
        EXPECT_TRUE(t.exists("src\\a.bin"));
        EXPECT_FALSE(t.exists("dst\\a.bin"));
        EXPECT_THAT(run.result->failed, ElementsAre("a.bin"));
        EXPECT_EQ(run.result->files, 0u);
        EXPECT_EQ(run.result->verified, 0u);
        EXPECT_EQ(run.result->bytes, 0u);
        EXPECT_TRUE(run.result->digests.empty());
    }
}

// Names at the destination match without ASCII case, as on Windows: an
// existing "Sub\File.TXT" is the target of the source's "sub\file.txt".
TEST(CopyTree, DestinationNamesMatchWithoutCase) {
    struct Case {
        const char* name;
        TransferOptions options;
        const char* expect;  // content of the one destination file afterwards
        uint64_t skipped;
    };
    const std::vector<Case> cases = {
        {"kept without overwrite", opts(true, false, false, false), "old", 1},
        {"replaced with overwrite", opts(true, true, false, false), "new content", 0},
        {"replaced by resume", opts(true, false, false, true), "new content", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        t.write("src\\sub\\file.txt", "new content");
        t.write("dst\\Sub\\File.TXT", "old");
        CopyRun run = copy(t.win("src"), t.win("dst"), c.options);
        ASSERT_TRUE(run.result.has_value());
        EXPECT_THAT(run.result->errors, IsEmpty());
        EXPECT_EQ(run.result->skipped, c.skipped);
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::recursive_directory_iterator(t.host("dst")))
            found.push_back(std::filesystem::relative(e.path(), t.host("dst")).string());
        std::sort(found.begin(), found.end());
        EXPECT_THAT(found, ElementsAre("Sub", "Sub/File.TXT"));
        EXPECT_EQ(t.read("dst\\Sub\\File.TXT"), c.expect);
    }
}

// A host folder can hold names that differ only in case; a Windows folder
// cannot, so the second one meets the first at the destination.
TEST(CopyTree, SourceNamesDifferingOnlyInCaseDoNotOverwriteEachOther) {
    TempTree t;
    t.write("src\\Dup.txt", "one");
    t.write("src\\dup.txt", "two");
    CopyRun run = copy(t.win("src"), t.win("dst"), opts(true, false, true, false));
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(run.result->files, 1u);
    EXPECT_EQ(run.result->skipped, 1u);
    EXPECT_EQ(t.read("src\\Dup.txt"), "one");  // not removed: the copy is not complete
    EXPECT_EQ(t.read("src\\dup.txt"), "two");
}

// Per-file failures: each is one line in errors, counts in files_done but not
// in files, leaves nothing half written, and keeps the source.
TEST(CopyTree, FileFailuresAreCollectedAndLeaveNoPartialTarget) {
    struct Case {
        const char* name;
        const char* fault_path;  // below the test folder
        platform::FaultOp op;
        uint64_t after_bytes;
        const char* rel;  // the file that fails
        size_t size;
    };
    const std::vector<Case> cases = {
        {"source cannot be opened", "src\\b.bin", platform::FaultOp::Open, 0, "b.bin", 1000},
        {"source read breaks, small file", "src\\b.bin", platform::FaultOp::Read, 300, "b.bin", 1000},
        {"source read breaks, large file", "src\\b.bin", platform::FaultOp::Read, kBlockSize + 10,
         "b.bin", 3 * kBlockSize},
        {"target write breaks, small file", "dst\\b.bin", platform::FaultOp::Write, 500, "b.bin", 1000},
        {"target write breaks, large file", "dst\\b.bin", platform::FaultOp::Write, 2 * kBlockSize + 1,
         "b.bin", 3 * kBlockSize},
        {"target cannot be created", "dst\\b.bin", platform::FaultOp::Open, 0, "b.bin", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        t.write("src\\a.txt", "fine");
        t.write("src\\b.bin", pattern(c.size, 9));
        platform::inject_fault(t.win(c.fault_path), c.op, EIO, c.after_bytes);

        CopyRun run = copy(t.win("src"), t.win("dst"), opts(true, false, true, false));
        platform::clear_faults();
        ASSERT_TRUE(run.result.has_value());
        const TransferStats& st = *run.result;
        ASSERT_EQ(st.errors.size(), 1u);
        EXPECT_EQ(st.errors[0], std::string(c.rel) + ": " + Error::os(EIO).message());
        EXPECT_THAT(st.failed, IsEmpty());
        EXPECT_EQ(st.files, 1u);
        EXPECT_FALSE(t.exists(std::string("dst\\") + c.rel));
        EXPECT_EQ(t.read("dst\\a.txt"), "fine");
        EXPECT_EQ(t.read("src\\b.bin"), pattern(c.size, 9));  // delete_source refused
        EXPECT_FALSE(st.complete_and_clean());
    }
}

// Nothing is left beside a target once its copy is over, whatever became of it.
void expect_no_temporary_files(const TempTree& t, const std::string& folder) {
    for (const auto& e : std::filesystem::directory_iterator(t.host(folder)))
        EXPECT_FALSE(e.path().filename().string().starts_with(".kibrax-")) << e.path();
}

// The copy's own writes pass; its read-back fails from the start, or (a
// large file read back behind the writer) in a later block.
TEST(CopyTree, UnreadableCopyIsAnErrorAndLeavesTheTargetAsItWas) {
    struct Case {
        size_t size;
        uint64_t readable;  // bytes of the copy read back before the fault
    };
    for (Case c : {Case{5000, 0}, Case{3 * kBlockSize + 11, 2 * kBlockSize + 7}}) {
        SCOPED_TRACE(c.size);
        TempTree t;
        t.write("src\\f.bin", pattern(c.size, 2));
        t.write("dst\\f.bin", "the old file");
        platform::inject_fault(t.win("dst\\f.bin"), platform::FaultOp::Read, EIO, c.readable);
        CopyRun run = copy(t.win("src"), t.win("dst"), opts(true, true, false, false));
        platform::clear_faults();
        ASSERT_TRUE(run.result.has_value());
        EXPECT_THAT(run.result->errors, ElementsAre("f.bin: " + Error::os(EIO).message()));
        EXPECT_EQ(run.result->files, 0u);
        EXPECT_EQ(run.result->verified, 0u);
        EXPECT_EQ(t.read("dst\\f.bin"), "the old file");
        expect_no_temporary_files(t, "dst");
    }
}

// A copy that reads back other bytes than were written never replaces the
// target: it keeps what it held (here an older file), small or large.
TEST(CopyFile, ReadBackThatDiffersIsAMismatchAndTheTargetStays) {
    for (size_t size : {size_t(100), 2 * kBlockSize + 1}) {
        SCOPED_TRACE(size);
        TempTree t;
        t.write("src\\sink.bin", pattern(size, 4));
        t.write("dst\\sink.bin", "before");
        platform::inject_fault(t.win("dst\\sink.bin"), platform::FaultOp::Corrupt, 0);
        std::atomic<bool> never{false};
        CopyBuffers buffers;
        FileCopyResult r = copy_file_verified(t.win("src\\sink.bin"), t.win("dst\\sink.bin"), true, never, buffers);
        platform::clear_faults();
        EXPECT_EQ(r.outcome, FileCopyOutcome::Mismatch);
        EXPECT_EQ(r.bytes, size);
        EXPECT_EQ(t.read("dst\\sink.bin"), "before");
        EXPECT_EQ(t.read("src\\sink.bin"), pattern(size, 4));
        expect_no_temporary_files(t, "dst");
    }
}

// The file a copy is written into before it takes the target's name.
std::filesystem::path temporary_file(const TempTree& t, const std::string& folder) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(t.host(folder), ec))
        if (e.path().filename().string().starts_with(".kibrax-")) return e.path();
    return {};
}

// One byte written far past the end of a file: it is longer than anything
// the copy wrote into it, whatever the copy writes after.
void grow_past(const std::filesystem::path& file, uint64_t offset) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file;
    EXPECT_EQ(::pwrite(fd, "x", 1, off_t(offset)), 1);
    ::close(fd);
}

// A copy that reads back longer than what was written (another writer on the
// file, a disk that keeps old blocks) never takes the target's place: the
// read-back looks one byte past the end. A small copy is held at a known
// point by a source that is a pipe (the copy waits for its bytes while the
// test grows the copy); a large one grows while it is written.
TEST(CopyFile, ACopyLongerThanWhatWasWrittenIsAMismatch) {
    std::atomic<bool> never{false};
    {
        SCOPED_TRACE("small");
        TempTree t;
        t.mkdir("src");
        t.mkdir("dst");
        ASSERT_EQ(::mkfifo(t.host("src/pipe").c_str(), 0600), 0);
        bool grown = false;
        std::thread feeder([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            int fd = -1;
            while ((fd = ::open(t.host("src/pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (fd < 0) return;  // the copy never opened its source: it does not wait on it either
            std::filesystem::path temp;
            while ((temp = temporary_file(t, "dst")).empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!temp.empty()) {
                grow_past(temp, 100);
                grown = true;
            }
            EXPECT_EQ(::write(fd, "hello", 5), 5);
            ::close(fd);
        });
        CopyBuffers buffers;
        FileCopyResult r = copy_file_verified(t.win("src\\pipe"), t.win("dst\\f.bin"), true, never, buffers);
        feeder.join();
        ASSERT_TRUE(grown) << "the copy never made its file beside the target";
        EXPECT_EQ(r.outcome, FileCopyOutcome::Mismatch);
        EXPECT_EQ(r.bytes, 5u);
        EXPECT_FALSE(t.exists("dst\\f.bin"));
        expect_no_temporary_files(t, "dst");
    }
    {
        SCOPED_TRACE("large");
        TempTree t;
        const std::string bytes = pattern(3 * kBlockSize + 5, 9);
        t.write("src\\f.bin", bytes);
        t.write("dst\\f.bin", "before");
        bool grown = false;
        const WrittenFn written = [&](uint64_t) {
            if (grown) return;
            std::filesystem::path temp = temporary_file(t, "dst");
            ASSERT_FALSE(temp.empty()) << "no file beside the target while it is written";
            grow_past(temp, bytes.size() + 100);
            grown = true;
        };
        CopyBuffers buffers;
        FileCopyResult r =
            copy_file_verified(t.win("src\\f.bin"), t.win("dst\\f.bin"), true, never, buffers, true, written);
        ASSERT_TRUE(grown) << "the copy told nothing while it wrote";
        EXPECT_EQ(r.outcome, FileCopyOutcome::Mismatch);
        EXPECT_EQ(r.bytes, bytes.size());
        EXPECT_EQ(t.read("dst\\f.bin"), "before");
        expect_no_temporary_files(t, "dst");
    }
}

// The target's directory entry is replaced, never its content: another name
// of a hard-linked target keeps its bytes, and without replace an entry that
// stands at the target (one that appeared after the listing) stays.
TEST(CopyFile, TargetIsReplacedByRenameOnlyWhenAllowed) {
    TempTree t;
    t.write("src\\a.bin", pattern(3000, 1));
    t.write("dst\\a.bin", "other name's bytes");
    std::filesystem::create_hard_link(t.host("dst/a.bin"), t.host("dst/other-name.bin"));
    std::atomic<bool> never{false};
    CopyBuffers buffers;
    FileCopyResult r = copy_file_verified(t.win("src\\a.bin"), t.win("dst\\a.bin"), true, never, buffers);
    EXPECT_EQ(r.outcome, FileCopyOutcome::Copied);
    EXPECT_EQ(t.read("dst\\a.bin"), pattern(3000, 1));
    EXPECT_EQ(t.read("dst\\other-name.bin"), "other name's bytes");

    t.write("dst\\late.bin", "came in meanwhile");
    r = copy_file_verified(t.win("src\\a.bin"), t.win("dst\\late.bin"), true, never, buffers, false);
    EXPECT_EQ(r.outcome, FileCopyOutcome::Exists);
    EXPECT_EQ(t.read("dst\\late.bin"), "came in meanwhile");
    expect_no_temporary_files(t, "dst");
}

// A disk that hands back other bytes than were written: the tree copy names
// the file, lists it as failed and keeps the source even when asked to delete it.
TEST(CopyTree, ReadBackThatDiffersIsAMismatchAndKeepsTheSource) {
    for (size_t size : {size_t(100), 2 * kBlockSize + 1}) {
        SCOPED_TRACE(size);
        TempTree t;
        t.write("src\\ok.txt", "fine");
        t.write("src\\sink.bin", pattern(size, 4));
        platform::inject_fault(t.win("dst\\sink.bin"), platform::FaultOp::Corrupt, 0);
        CopyRun run = copy(t.win("src"), t.win("dst"), opts(true, false, true, false));
        platform::clear_faults();
        ASSERT_TRUE(run.result.has_value());
        EXPECT_THAT(run.result->errors, ElementsAre("sink.bin: hash mismatch after copy"));
        EXPECT_EQ(run.result->failed.size(), 1u);
        EXPECT_FALSE(run.result->complete_and_clean());
        EXPECT_EQ(t.read("src\\sink.bin"), pattern(size, 4));
        EXPECT_EQ(t.read("src\\ok.txt"), "fine");
    }
}

// Links standing in the destination where copied entries land: their targets
// lie outside the copy and must come out untouched.
struct DestLinkSetup {
    TempTree t;
    DestLinkSetup() {
        t.write("src\\app.ini", "new settings");
        t.write("src\\data\\db.bin", "new data");
        t.write("src\\data\\more\\deep.txt", "deep");
        t.write("elsewhere\\app.ini", "unrelated file");
        t.write("elsewhere\\folder\\db.bin", "unrelated data");
        t.write("src\\logs\\today.log", "log");
        t.write("elsewhere\\old.log", "unrelated log");
        t.mkdir("dst");
        EXPECT_TRUE(fs::create_symlink(t.win("elsewhere\\app.ini"), t.win("dst\\app.ini"), false).has_value());
        EXPECT_TRUE(fs::create_junction(t.win("elsewhere\\folder"), t.win("dst\\data")).has_value());
        // A link to a file standing where a folder lands.
        EXPECT_TRUE(fs::create_symlink(t.win("elsewhere\\old.log"), t.win("dst\\logs"), false).has_value());
    }
    void expect_elsewhere_untouched() {
        EXPECT_EQ(t.read("elsewhere\\app.ini"), "unrelated file");
        EXPECT_EQ(t.read("elsewhere\\folder\\db.bin"), "unrelated data");
        EXPECT_FALSE(t.exists("elsewhere\\folder\\more"));
        EXPECT_FALSE(t.exists("elsewhere\\more"));
        EXPECT_EQ(t.read("elsewhere\\old.log"), "unrelated log");
    }
};

TEST(CopyTree, LinksInTheDestinationAreReplacedWithOverwrite) {
    for (bool resume : {false, true}) {
        SCOPED_TRACE(resume);
        DestLinkSetup s;
        CopyRun run = copy(s.t.win("src"), s.t.win("dst"), opts(true, true, false, resume));
        ASSERT_TRUE(run.result.has_value());
        EXPECT_THAT(run.result->errors, ElementsAre());
        EXPECT_EQ(run.result->files, 4u);
        EXPECT_TRUE(run.result->complete_and_clean());
        s.expect_elsewhere_untouched();
        EXPECT_EQ(fs::stat(s.t.win("dst\\app.ini"))->kind, fs::Kind::File);
        EXPECT_EQ(fs::stat(s.t.win("dst\\data"))->kind, fs::Kind::Dir);
        EXPECT_EQ(s.t.read("dst\\app.ini"), "new settings");
        EXPECT_EQ(s.t.read("dst\\data\\db.bin"), "new data");
        EXPECT_EQ(s.t.read("dst\\data\\more\\deep.txt"), "deep");
        EXPECT_EQ(s.t.read("dst\\logs\\today.log"), "log");
    }
}

TEST(CopyTree, LinksInTheDestinationAreLeftAloneAndNamedWithoutOverwrite) {
    for (bool resume : {false, true}) {
        SCOPED_TRACE(resume);
        DestLinkSetup s;
        CopyRun run = copy(s.t.win("src"), s.t.win("dst"), opts(true, false, true, resume));
        ASSERT_TRUE(run.result.has_value());
        EXPECT_THAT(run.result->errors,
                    UnorderedElementsAre("app.ini: a link stands at the destination, not written through",
                                         "data: a link stands at the destination, not written through",
                                         "logs: a link stands at the destination, not written through"));
        EXPECT_EQ(run.result->files, 0u);
        EXPECT_EQ(run.result->skipped, 3u);
        EXPECT_FALSE(run.result->complete_and_clean());
        s.expect_elsewhere_untouched();
        EXPECT_EQ(fs::stat(s.t.win("dst\\app.ini"))->kind, fs::Kind::Link);
        EXPECT_EQ(fs::stat(s.t.win("dst\\data"))->kind, fs::Kind::Link);
        // delete_source was asked: an incomplete copy keeps the source.
        EXPECT_EQ(s.t.read("src\\data\\more\\deep.txt"), "deep");
        EXPECT_EQ(s.t.read("src\\app.ini"), "new settings");
    }
}

TEST(CopyTree, DanglingLinkInTheDestinationIsNotWrittenThrough) {
    TempTree t;
    t.write("src\\a.txt", "a");
    t.mkdir("dst");
    ASSERT_TRUE(fs::create_symlink(t.win("nowhere\\a.txt"), t.win("dst\\a.txt"), false).has_value());
    t.mkdir("nowhere");
    std::filesystem::remove(t.host("nowhere"));
    CopyRun run = copy(t.win("src"), t.win("dst"), opts(true, false, false, false));
    ASSERT_TRUE(run.result.has_value());
    EXPECT_THAT(run.result->errors, ElementsAre("a.txt: a link stands at the destination, not written through"));
    EXPECT_FALSE(t.exists("nowhere"));
}

TEST(CopyTree, DestinationLinkIntoTheSourceIsNeverWrittenThrough) {
    for (TransferOptions o : {opts(true, true, true, false), opts(true, false, true, true)}) {
        TempTree t;
        t.write("src\\data.txt", "precious");
        t.mkdir("dst");
        ASSERT_TRUE(fs::create_symlink(t.win("src\\data.txt"), t.win("dst\\data.txt"), false).has_value());
        CopyRun run = copy(t.win("src"), t.win("dst"), o);
        ASSERT_TRUE(run.result.has_value());
        EXPECT_THAT(run.result->errors,
                    ElementsAre("data.txt: destination file lies inside the source folder"));
        EXPECT_EQ(run.result->files, 0u);
        EXPECT_EQ(t.read("src\\data.txt"), "precious");
    }
}

TEST(CopyTree, UnreadableFolderMakesTheCopyIncompleteAndKeepsTheSource) {
    TempTree t;
    t.write("src\\a.txt", "a");
    t.write("src\\locked\\inside.txt", "never listed");
    platform::inject_fault(t.win("src\\locked"), platform::FaultOp::List, EACCES);
    CopyRun run = copy(t.win("src"), t.win("dst"), opts(true, false, true, false));
    platform::clear_faults();
    ASSERT_TRUE(run.result.has_value());
    ASSERT_EQ(run.result->errors.size(), 1u);
    EXPECT_THAT(run.result->errors[0], HasSubstr("locked"));
    EXPECT_THAT(run.result->errors[0], HasSubstr(Error::os(EACCES).message()));
    EXPECT_FALSE(run.result->complete_and_clean());
    EXPECT_FALSE(t.exists("dst\\locked\\inside.txt"));
    EXPECT_EQ(t.read("src\\locked\\inside.txt"), "never listed");
    EXPECT_EQ(t.read("src\\a.txt"), "a");
}

TEST(CopyTree, SubfolderThatCannotBeCreatedIsADirError) {
    TempTree t;
    t.write("src\\sub\\f.txt", "x");
    t.write("dst\\sub", "a file in the way");
    CopyRun run = copy(t.win("src"), t.win("dst"), opts(true, true, false, false));
    ASSERT_TRUE(run.result.has_value());
    ASSERT_GE(run.result->errors.size(), 1u);
    EXPECT_THAT(run.result->errors[0], ::testing::StartsWith("dir " + t.win("dst\\sub") + ": "));
    EXPECT_EQ(run.result->dirs, 0u);
    EXPECT_EQ(t.read("dst\\sub"), "a file in the way");
}

TEST(CopyTree, CancelAtTheStartCopiesNothing) {
    TempTree t;
    t.write("src\\a.txt", "a");
    t.write("src\\b.txt", "b");
    std::atomic<bool> cancel{false};
    CopyRun run = copy(t.win("src"), t.win("dst"), opts(true, false, true, false), &cancel,
                   [&](const CopyProgress&) { cancel = true; });
    ASSERT_TRUE(run.result.has_value());
    EXPECT_TRUE(run.result->cancelled);
    EXPECT_EQ(run.result->files, 0u);
    ASSERT_EQ(run.reports.size(), 2u);
    EXPECT_EQ(run.reports.back().files_done, 0u);  // counts reached, not the totals
    EXPECT_EQ(run.reports.back().files_total, 2u);
    EXPECT_FALSE(t.exists("dst\\a.txt"));
    EXPECT_TRUE(t.exists("src\\a.txt"));
}

TEST(CopyTree, CancelDuringALargeFileRemovesItsPartialCopy) {
    TempTree t;
    t.write("src\\a-small.txt", "small");
    const size_t size = 64 * kBlockSize;
    t.write("src\\huge.bin", pattern(size, 5));
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    // Pull the flag as soon as the large copy has begun to land on disk
    // (in the file written beside its target) and the small one, copied on
    // another thread, is in place.
    std::thread watcher([&] {
        while (!done) {
            std::error_code ec;
            if (!std::filesystem::exists(t.host("dst/a-small.txt"), ec)) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            for (const auto& e : std::filesystem::directory_iterator(t.host("dst"), ec)) {
                std::error_code size_ec;
                if (e.path().filename().string().starts_with(".kibrax-") && e.file_size(size_ec) > 0 && !size_ec) {
                    cancel = true;
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    CopyRun run = copy(t.win("src"), t.win("dst"), opts(true, false, true, false), &cancel);
    done = true;
    watcher.join();
    ASSERT_TRUE(run.result.has_value());
    ASSERT_TRUE(cancel) << "the copy ended before the watcher saw it";
    EXPECT_TRUE(run.result->cancelled);
    EXPECT_FALSE(t.exists("dst\\huge.bin"));
    EXPECT_EQ(std::filesystem::directory_iterator(t.host("dst")) != std::filesystem::directory_iterator(), true);
    for (const auto& e : std::filesystem::directory_iterator(t.host("dst")))
        EXPECT_EQ(e.path().filename().string(), "a-small.txt") << "left behind";
    EXPECT_EQ(std::filesystem::file_size(t.host("src/huge.bin")), size);
    EXPECT_TRUE(t.exists("src\\a-small.txt"));
    EXPECT_LT(run.reports.back().files_done, run.reports.back().files_total);

    // Running again with resume finishes what the cancelled copy left.
    CopyRun again = copy(t.win("src"), t.win("dst"), opts(true, false, false, true));
    ASSERT_TRUE(again.result.has_value());
    EXPECT_EQ(again.result->files, 2u);
    EXPECT_EQ(std::filesystem::file_size(t.host("dst/huge.bin")), size);
    EXPECT_EQ(t.read("dst\\a-small.txt"), "small");
}

// The digests that decide a resume take as long as reading both copies; the
// flag stops them too. Were it not looked at, the only file would be accepted
// and the copy would end uncancelled.
TEST(CopyTree, CancelDuringTheResumeDigestsStopsTheCopy) {
    TempTree t;
    const std::string bytes = pattern(32 * kBlockSize, 6);
    t.write("src\\huge.bin", bytes);
    t.write("dst\\huge.bin", bytes);
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    // Pull the flag once the digests have opened the source (the count
    // before them only looks at sizes).
    const std::string source = std::filesystem::canonical(t.host("src/huge.bin")).string();
    std::thread stopper([&] {
        while (!done) {
            std::error_code ec;
            for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
                if (std::filesystem::read_symlink(fd.path(), ec).string() == source) {
                    cancel = true;
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    CopyRun run = copy(t.win("src"), t.win("dst"), opts(true, false, false, true), &cancel);
    done = true;
    stopper.join();
    ASSERT_TRUE(run.result.has_value());
    ASSERT_TRUE(cancel) << "the digests ended before the watcher saw them";
    EXPECT_TRUE(run.result->cancelled);
    EXPECT_EQ(run.result->resumed, 0u);
    EXPECT_EQ(t.read("dst\\huge.bin"), bytes);  // a cancelled resume check changes nothing
}

// The throttle on a clock of the test's own, so that the load of the machine
// cannot move it: every reading is a step later than the one before.
TEST(CopyTree, ReportsComeAtLeast120msApartByTheEnginesClock) {
    struct Case {
        int step_ms;
        std::vector<uint64_t> files_done;  // of every report, the first and last included
    };
    const Case cases[] = {
        {40, {0, 3, 6, 9, 12, 12}},  // exactly 120 ms after the last report is due
        {50, {0, 3, 6, 9, 12, 12}},
        {61, {0, 2, 4, 6, 8, 10, 12, 12}},
        {130, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12}},
        {0, {0, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step_ms);
        TempTree t;
        for (int i = 0; i < 12; ++i) t.write(fmt::format("src\\f{:02}.bin", i), pattern(1000 + i, i));
        std::chrono::steady_clock::time_point now{};
        auto clock = [&] { return now += std::chrono::milliseconds(c.step_ms); };
        static std::atomic<bool> never{false};
        std::vector<CopyProgress> reports;
        auto result = copy_tree_verified(t.win("src"), t.win("dst"), opts(true, false, false, false), never,
                                         [&](const CopyProgress& p) { reports.push_back(p); }, clock);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->files, 12u);
        std::vector<uint64_t> done;
        for (const CopyProgress& p : reports) done.push_back(p.files_done);
        EXPECT_EQ(done, c.files_done);
        for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].bytes_done, reports[i - 1].bytes_done);
        // Each middle report names the file just copied (walk order is the folder's own).
        std::set<std::string> named;
        for (size_t i = 1; i + 1 < reports.size(); ++i) {
            EXPECT_THAT(reports[i].current, ::testing::MatchesRegex("f[0-9][0-9]\\.bin"));
            named.insert(reports[i].current);
        }
        EXPECT_EQ(named.size(), reports.size() - 2);
        EXPECT_EQ(reports.back().bytes_done, reports.back().bytes_total);
    }
}

// A large file reports its bytes while it is copied, on the same throttle:
// with a clock 130 ms later at every reading each chance to report is
// taken, with a clock that stands still only the first and last reports
// come. The file is longer than the blocks in flight, so the reader waits
// for the writer and some report falls inside the file. The last report
// gives the totals.
TEST(CopyTree, ALargeFileReportsItsBytesWhileItIsCopied) {
    const size_t size = 24 * CopyBuffers::kSlotSize + 7;
    static_assert(24 > CopyBuffers::kRing);
    for (int step_ms : {130, 0}) {
        SCOPED_TRACE(step_ms);
        TempTree t;
        t.write("src\\big.bin", pattern(size, 3));
        std::chrono::steady_clock::time_point now{};
        auto clock = [&] { return now += std::chrono::milliseconds(step_ms); };
        static std::atomic<bool> never{false};
        std::vector<CopyProgress> reports;
        auto result = copy_tree_verified(t.win("src"), t.win("dst"), opts(true, false, false, false), never,
                                         [&](const CopyProgress& p) { reports.push_back(p); }, clock);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->files, 1u);
        ASSERT_GE(reports.size(), 2u);
        EXPECT_EQ(reports.front().bytes_done, 0u);
        EXPECT_EQ(reports.front().bytes_total, size);
        size_t inside = 0;  // reports with part of the file done
        for (size_t i = 1; i + 1 < reports.size(); ++i) {
            // Until the file is done it is not counted; once done, all its bytes are.
            if (reports[i].files_done == 1) EXPECT_EQ(reports[i].bytes_done, size);
            else EXPECT_EQ(reports[i].files_done, 0u);
            EXPECT_EQ(reports[i].current, "big.bin");
            EXPECT_GE(reports[i].bytes_done, reports[i - 1].bytes_done);
            if (reports[i].bytes_done > 0 && reports[i].bytes_done < size) ++inside;
        }
        if (step_ms == 0) EXPECT_EQ(reports.size(), 2u);
        else EXPECT_GE(inside, 1u);
        EXPECT_EQ(reports.back().files_done, 1u);
        EXPECT_EQ(reports.back().files_total, 1u);
        EXPECT_EQ(reports.back().bytes_done, size);
        EXPECT_EQ(reports.back().bytes_total, size);
    }
}

TEST(CopyTree, LongPathsAreCopied) {
    TempTree t;
    std::string rel = "src";
    while (rel.size() < 300) rel += "\\a-rather-long-folder-name";
    t.write(rel + "\\leaf.txt", "deep");
    ASSERT_GE(t.win(rel).size(), 250u);
    CopyRun run = copy(t.win("src"), t.win("dst"), opts(true, false, false, false));
    ASSERT_TRUE(run.result.has_value());
    EXPECT_THAT(run.result->errors, IsEmpty());
    EXPECT_EQ(run.result->files, 1u);
    EXPECT_EQ(t.read("dst" + rel.substr(3) + "\\leaf.txt"), "deep");
}

TEST(LongPath, PrefixesOnlyLongPaths) {
    const std::string long_local = "C:\\" + std::string(247, 'a');  // 250 bytes
    const std::string short_local = "C:\\" + std::string(246, 'a');  // 249 bytes
    const std::string long_unc = "\\\\server\\share\\" + std::string(240, 'b');
    const std::string verbatim = "\\\\?\\C:\\" + std::string(300, 'c');
    const std::string host = "/" + std::string(300, 'h');
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {short_local, short_local},
        {long_local, "\\\\?\\" + long_local},
        {long_unc, "\\\\?\\UNC\\" + long_unc.substr(2)},
        {verbatim, verbatim},
        {host, host},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(long_path(c.in), c.out) << c.in;
    // Bytes, not characters: 125 two-byte letters make 250 bytes.
    std::string accents = "C:\\";
    while (accents.size() < 250) accents += "\xC3\xA9";
    EXPECT_EQ(long_path(accents), "\\\\?\\" + accents);
}

}  // namespace
}  // namespace kibrax::transfer
