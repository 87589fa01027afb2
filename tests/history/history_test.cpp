#include "history/history.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "history/data_dir.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "support/temp_folder.h"
#include "util/clock.h"
#include "util/text.h"

namespace kibrax {
namespace {

namespace stdfs = std::filesystem;

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.path();
        dir_ = root_ + "/data";
        // The folder as the program sees it: a Windows path on the host's C:.
        platform::set_process_env("KIBRAX_DATA_DIR", fs::windows_path(dir_));
    }
    void TearDown() override {
        platform::set_process_env("KIBRAX_DATA_DIR", std::nullopt);
    }
    std::string file() const { return dir_ + "/history.jsonl"; }
    std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write(const std::string& text) const {
        stdfs::create_directories(dir_);
        std::ofstream(file(), std::ios::binary) << text;
    }
    static std::string line(const std::string& id, uint64_t ts, const std::string& kind = "move") {
        return fmt::format(R"({{"id":"{}","ts":{},"kind":"{}","title":"t","ok":true,"detail":null,"undo":null}})",
                           id, ts, kind);
    }
    std::vector<std::string> ids(const std::vector<Entry>& entries) const {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.id);
        return out;
    }

    kibrax::testing::TempFolder temp_{"kibrax-history"};
    std::string root_, dir_;
};

TEST_F(HistoryTest, MissingLogReadsEmptyAndPruneCreatesNothing) {
    EXPECT_TRUE(history_read(0).empty());
    EXPECT_EQ(history_counts().entries, 0u);
    EXPECT_FALSE(history_find("1-000000000").has_value());
    auto r = history_prune(30);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->removed + r->discarded + r->kept, 0u);
    EXPECT_FALSE(stdfs::exists(dir_));
}

TEST_F(HistoryTest, RecordsAreReadNewestFirstWithLimit) {
    for (const char* t : {"one", "two", "three"}) {
        auto e = record_history(HistoryKind::Move, t, true, nlohmann::json{{"n", 1}}, std::nullopt);
        ASSERT_TRUE(e.has_value()) << e.error().chain();
        EXPECT_EQ(e->id.substr(0, e->id.find('-')), std::to_string(e->ts));
        EXPECT_EQ(e->id.size() - e->id.find('-') - 1, 9u);
    }
    std::vector<std::string> titles;
    for (const auto& e : history_read(0)) titles.push_back(e.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"three", "two", "one"}));
    ASSERT_EQ(history_read(2).size(), 2u);
    EXPECT_EQ(history_read(2)[1].title, "two");
}

TEST_F(HistoryTest, LineFormatIsCompactInDeclaredOrderWithSortedDetail) {
    Entry e;
    e.id = "1700000000-000000042";
    e.ts = 1700000000;
    e.kind = HistoryKind::Unmove;
    e.title = "Desfeito \"App\"\n";
    e.ok = false;
    e.detail = nlohmann::json{{"zeta", 2.0}, {"alpha", "ação"}};
    e.undo = Undo{"unmove", "C:\\Users\\ana\\j.json"};
    EXPECT_EQ(entry_line(e),
              R"({"id":"1700000000-000000042","ts":1700000000,"kind":"unmove","title":"Desfeito \"App\"\n",)"
              R"("ok":false,"detail":{"alpha":"ação","zeta":2.0},"undo":{"kind":"unmove","journal":"C:\\Users\\ana\\j.json"}})");
    auto back = parse_entry_line(entry_line(e));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->undo->journal, "C:\\Users\\ana\\j.json");
    EXPECT_EQ(back->detail["zeta"], 2.0);
}

TEST_F(HistoryTest, StrictLineReading) {
    const std::pair<std::string, bool> cases[] = {
        {line("a", 1), true},
        {R"({"id":"a","ts":1,"kind":"move","title":"t","ok":true})", true},  // no detail, no undo
        {R"(  {"id":"a","ts":1,"kind":"move","title":"t","ok":true,"extra":[1,{"x":2}]}  )", true},
        {R"({"id":"a","ts":1,"kind":"rename","title":"t","ok":true})", false},
        {R"({"id":"a","ts":-1,"kind":"move","title":"t","ok":true})", false},
        {R"({"id":"a","ts":1.5,"kind":"move","title":"t","ok":true})", false},
        {R"({"id":"a","id":"b","ts":1,"kind":"move","title":"t","ok":true})", false},
        {R"({"ts":1,"kind":"move","title":"t","ok":true})", false},
        {R"({"id":"a","ts":1,"kind":"move","title":"t","ok":true,"undo":{"kind":"unmove"}})", false},
        {R"({"id":"a","ts":1,"kind":"move","title":"t","ok":true} x)", false},
        {"not json", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(parse_entry_line(text).has_value(), ok) << text;
    auto e = parse_entry_line(R"({"id":"a","ts":1,"kind":"move","title":"t","ok":true})");
    EXPECT_TRUE(e->detail.is_null());
    EXPECT_FALSE(e->undo.has_value());
}

TEST_F(HistoryTest, BadLinesAreSkippedAndKeptByPrune) {
    const uint64_t now = unix_now();
    write(line("old", 1000) + "\n\n   \nnot json\n" + line("new", now) + "\r\n");
    EXPECT_EQ(ids(history_read(0)), (std::vector<std::string>{"new", "old"}));
    auto r = history_prune(1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->removed, 1u);
    EXPECT_EQ(r->discarded, 0u);  // "not json" stays in the log
    EXPECT_EQ(r->kept, 1u);
    EXPECT_EQ(read(), "not json\n" + line("new", now) + "\n");
    r = history_prune(1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((std::vector<uint64_t>{r->removed, r->discarded, r->kept}), (std::vector<uint64_t>{0, 0, 1}));
    EXPECT_EQ(read(), "not json\n" + line("new", now) + "\n");
}

TEST_F(HistoryTest, PruneCutsAtTheDaysAsked) {
    // Ten minutes either side of the cut, so that the seconds between this
    // clock reading and the prune's do not matter.
    const uint64_t now = unix_now();
    write(line("past", now - 7 * 86400 - 600) + "\n" + line("near", now - 7 * 86400 + 600) + "\n" +
          line("day", now - 6 * 86400 + 600) + "\n");
    auto r = history_prune(7);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->removed, 1u);
    EXPECT_EQ(r->kept, 2u);
    EXPECT_EQ(ids(history_read(0)), (std::vector<std::string>{"day", "near"}));
    r = history_prune(6);
    EXPECT_EQ(r->removed, 1u);
    EXPECT_EQ(ids(history_read(0)), (std::vector<std::string>{"day"}));
}

TEST_F(HistoryTest, PruneKeepsTheCutAndLeavesAnUntouchedFileAlone) {
    const uint64_t now = unix_now();
    // Line ends and blank lines a rewrite would change: a prune that removes
    // nothing must not write at all.
    const std::string text = line("a", now - 7 * 86400 + 600) + "\r\n\n" + line("b", now) + "\r\n";
    write(text);
    struct stat before {};
    ASSERT_EQ(stat(file().c_str(), &before), 0);
    auto r = history_prune(7);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->removed, 0u);
    EXPECT_EQ(r->kept, 2u);
    EXPECT_EQ(read(), text);
    struct stat after {};
    ASSERT_EQ(stat(file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";

    write("garbage\n" + line("a", 5));
    auto zero = history_prune(0);
    EXPECT_EQ((std::vector<uint64_t>{zero->removed, zero->discarded, zero->kept}), (std::vector<uint64_t>{0, 0, 1}));
    EXPECT_EQ(read(), "garbage\n" + line("a", 5));
    // More days than the clock has seconds: nothing is older than the epoch.
    EXPECT_EQ(history_prune(UINT64_MAX)->removed, 0u);
}

// The prune rewrites the log through a file beside it: a rewrite that fails
// (nothing written, or a disk that fills up part-way) says "reescrever o
// histórico" and leaves the log as it was, with nothing beside it.
TEST_F(HistoryTest, AFailingRewriteLeavesTheLogAsItWas) {
    const uint64_t now = unix_now();
    const std::string text = line("old", now - 30 * 86400) + "\n" + line("new", now) + "\n";
    for (uint64_t after_bytes : {uint64_t(0), uint64_t(40)}) {
        SCOPED_TRACE(after_bytes);
        write(text);
        platform::inject_fault(file(), platform::FaultOp::Write, ENOSPC, after_bytes);
        auto r = history_prune(7);
        platform::clear_faults();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "reescrever o histórico");
        EXPECT_EQ(r.error().os_code(), ENOSPC);
        EXPECT_EQ(read(), text);
        for (const auto& e : stdfs::directory_iterator(dir_))
            EXPECT_TRUE(e.path().filename() == "history.jsonl" || e.path().filename().string().find("lock") !=
                                                                       std::string::npos)
                << e.path();
    }
    // Once the disk takes it, the same prune goes through.
    auto r = history_prune(7);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->removed, 1u);
    EXPECT_EQ(read(), line("new", now) + "\n");
}

// A line cut mid-character by a write that failed, then a feed (the next
// append starts a fresh line): every reader skips that line alone and reads
// what follows, and a prune keeps it.
TEST_F(HistoryTest, ATornLineIsSkippedByEveryReader) {
    const uint64_t now = unix_now();
    const std::string torn = std::string(R"({"id":"torn","ts":5,"kind":"move","title":"a)") + "\xC3";
    std::string text;
    for (int i = 0; i < 5; ++i) text += line("a" + std::to_string(i), now - 10 + i) + "\n";
    text += torn + "\n" + std::string("\xff\xfe\n");
    for (int i = 0; i < 5; ++i) text += line("b" + std::to_string(i), now + i) + "\n";
    text += line("old", 10) + "\n";
    write(text);
    const std::vector<std::string> newest = {"old", "b4", "b3", "b2", "b1", "b0", "a4", "a3", "a2", "a1", "a0"};
    EXPECT_EQ(ids(history_read(0)), newest);
    EXPECT_EQ(ids(history_read(7)), std::vector<std::string>(newest.begin(), newest.begin() + 7));
    EXPECT_EQ(ids(history_read_tail(0, UINT64_MAX)), newest);
    std::vector<std::string> visited;
    history_visit([&](Entry&& e) { visited.push_back(e.id); });
    EXPECT_EQ(visited, std::vector<std::string>(newest.rbegin(), newest.rend()));
    EXPECT_EQ(history_counts().entries, 11u);
    EXPECT_TRUE(history_find("b4").has_value());
    EXPECT_TRUE(history_find("a0").has_value());
    auto r = history_prune(1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((std::vector<uint64_t>{r->removed, r->discarded, r->kept}), (std::vector<uint64_t>{1, 0, 10}));
    EXPECT_EQ(read(), text.substr(0, text.size() - line("old", 10).size() - 1));
    EXPECT_EQ(history_counts().entries, 10u);
}

// A log of several read blocks, with lines of every length (one longer than
// two blocks), blank and unreadable lines, CR LF endings and a last line
// without its feed: read from its end, it gives what the whole read gives,
// and its counts are the whole read's.
TEST_F(HistoryTest, TheTailAndTheCountsReadALongLogAsTheWholeReadDoes) {
    std::string text;
    for (int i = 0; i < 8000; ++i) {
        const std::string undo = i % 7 == 0 ? R"({"kind":"unmove","journal":"C:\\j.json"})" : "null";
        text += fmt::format(R"({{"id":"e{}","ts":{},"kind":"move","title":"{}","ok":true,"detail":null,"undo":{}}})", i,
                            1000 + i, std::string(i == 4000 ? size_t(5) << 19 : size_t(i * 37 % 900), 't'), undo);
        text += i % 5 == 0 ? "\r\n" : "\n";
        if (i % 97 == 0) text += "not an entry\n\n";
    }
    text += line("last", 9999);  // no feed after it
    write(text);
    ASSERT_GT(text.size(), size_t(3) << 20);
    for (size_t limit : {size_t(1), size_t(7), size_t(4000), size_t(0)})
        EXPECT_EQ(ids(history_read_tail(limit, UINT64_MAX)), ids(history_read(limit))) << limit;
    const auto all = history_read(0);
    uint64_t undoable = 0;
    for (const auto& e : all) undoable += e.undo.has_value();
    const HistoryCounts counts = history_counts();
    EXPECT_EQ(counts.entries, all.size());
    EXPECT_EQ(counts.with_undo, undoable);
    EXPECT_EQ(counts.entries, 8001u);

    // No further back than asked: only lines that lie whole in the last bytes.
    const std::string tail = text.substr(text.size() - 100'000);
    const std::string whole_lines = tail.substr(tail.find('\n') + 1);
    size_t whole = 0;
    for (std::string_view l : split_lines(whole_lines)) whole += l.starts_with("{");
    EXPECT_EQ(history_read_tail(0, 100'000).size(), whole);
}

// Lines whose feed lies on either side of a read block's end (blocks are
// 1 MiB): no reader loses or glues a line there.
TEST_F(HistoryTest, AFeedAtABlockBoundaryEndsItsLine) {
    constexpr uint64_t kBlock = 1 << 20;
    for (int shift : {-2, -1, 0, 1, 2}) {
        SCOPED_TRACE(shift);
        stdfs::remove_all(dir_);
        const std::string head = line("a", 1);
        // The title pads the first line so that its feed lands at kBlock + shift.
        const std::string first = head.substr(0, head.find(R"("title":"t")") + 9) +
                                  std::string(size_t(kBlock + shift) - head.size() + 1, 't') +
                                  head.substr(head.find(R"("title":"t")") + 10);
        ASSERT_EQ(first.size(), size_t(kBlock + shift));
        const std::string second = line("b", 2);
        write(first + "\n" + second + "\n" + line("c", 3) + "\n");
        EXPECT_EQ(history_counts().entries, 3u);
        EXPECT_EQ(ids(history_read(0)), (std::vector<std::string>{"c", "b", "a"}));
        EXPECT_EQ(ids(history_read(2)), (std::vector<std::string>{"c", "b"}));
        EXPECT_EQ(ids(history_read_tail(0, UINT64_MAX)), (std::vector<std::string>{"c", "b", "a"}));
    }
}

// The counts kept beside the log: lines appended since are added to them, a
// last line still without its feed counts once whole, and a log rewritten
// or replaced since is counted again, never taken for the one counted.
TEST_F(HistoryTest, TheCountsFollowTheLogThroughAppendsPrunesAndReplacement) {
    const uint64_t now = unix_now();
    const std::string undo = R"({"kind":"unmove","journal":"C:\\j.json"})";
    auto with_undo = [&](const std::string& id, uint64_t ts) {
        std::string l = line(id, ts);
        return l.replace(l.find(R"("undo":null)"), 11, R"("undo":)" + undo);
    };
    write(line("old", 10) + "\n" + with_undo("u1", now) + "\n" + line("n1", now) + "\n");
    EXPECT_EQ(history_counts().entries, 3u);
    EXPECT_TRUE(stdfs::exists(dir_ + "/history.counts"));
    ASSERT_TRUE(record_history(HistoryKind::Clean, "x", true, nullptr, Undo{"unmove", "C:\\k.json"}).has_value());
    std::ofstream(file(), std::ios::binary | std::ios::app) << line("half", now);  // no feed yet
    HistoryCounts c = history_counts();
    EXPECT_EQ((std::vector<uint64_t>{c.entries, c.with_undo}), (std::vector<uint64_t>{5, 2}));
    std::ofstream(file(), std::ios::binary | std::ios::app) << "\n" << line("n2", now) << "\n";
    c = history_counts();
    EXPECT_EQ((std::vector<uint64_t>{c.entries, c.with_undo}), (std::vector<uint64_t>{6, 2}));

    ASSERT_EQ(history_prune(1)->removed, 1u);
    c = history_counts();
    EXPECT_EQ((std::vector<uint64_t>{c.entries, c.with_undo}), (std::vector<uint64_t>{5, 2}));

    // Another log, longer than the one counted, with other lines up to there.
    std::string other;
    for (int i = 0; i < 40; ++i) other += with_undo("o" + std::to_string(i), now) + "\n";
    write(other);
    c = history_counts();
    EXPECT_EQ((std::vector<uint64_t>{c.entries, c.with_undo}), (std::vector<uint64_t>{40, 40}));
    // A record that is not one is ignored.
    std::ofstream(dir_ + "/history.counts", std::ios::binary) << R"({"covered":1,"entries":"many"})";
    EXPECT_EQ(history_counts().entries, 40u);
}

// A line longer than any entry (17 MiB of damage) is skipped by every
// reader without being held whole, and a prune keeps it byte for byte.
TEST_F(HistoryTest, AnOverlongLineIsSkippedAndKept) {
    const uint64_t now = unix_now();
    const std::string junk(size_t(17) << 20, 'z');
    const std::string text = line("old", 10) + "\n" + line("a", now) + "\n" + junk + "\n" + line("b", now) + "\n" + junk;
    write(text);
    EXPECT_EQ(ids(history_read(0)), (std::vector<std::string>{"b", "a", "old"}));
    EXPECT_EQ(ids(history_read(2)), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(history_counts().entries, 3u);
    auto r = history_prune(1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((std::vector<uint64_t>{r->removed, r->kept}), (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(read() == line("a", now) + "\n" + junk + "\n" + line("b", now) + "\n" + junk + "\n");
    EXPECT_EQ(history_counts().entries, 2u);
}

TEST_F(HistoryTest, AnAppendAfterACutShortLineStandsOnItsOwnLine) {
    const std::string cut = R"({"id":"cut","ts":5,"kind":"mo)";
    write(line("a", 1) + "\n" + cut);
    auto e = record_history(HistoryKind::Clean, "depois", true, nullptr, std::nullopt);
    ASSERT_TRUE(e.has_value()) << e.error().chain();
    EXPECT_EQ(ids(history_read(0)), (std::vector<std::string>{e->id, "a"}));
    EXPECT_EQ(read(), line("a", 1) + "\n" + cut + "\n" + entry_line(*e) + "\n");
}

TEST_F(HistoryTest, FindTakesTheNewestOfEqualIds) {
    write(line("x", 1) + "\n" + line("x", 2) + "\n" + line("y", 3) + "\n");
    EXPECT_EQ(history_find("x")->ts, 2u);
    EXPECT_FALSE(history_find("X").has_value());
    EXPECT_EQ(history_counts().entries, 3u);
}

TEST_F(HistoryTest, AppendFailsWhenTheDataFolderCannotBeMade) {
    std::ofstream(root_ + "/blocker") << "x";
    const std::string dir = fs::windows_path(root_ + "/blocker/data");
    platform::set_process_env("KIBRAX_DATA_DIR", dir);
    auto r = record_history(HistoryKind::Clean, "t", true, nullptr, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "criar " + dir);
}

TEST_F(HistoryTest, ConcurrentAppendsAndPrunesLoseNothing) {
    write(line("old1", 10) + "\n" + line("old2", 20) + "\n");
    constexpr int kProcs = 3, kThreads = 4, kPerWorker = 100;
    const auto worker = [](int tag) {
        for (int i = 0; i < kPerWorker; ++i) {
            const std::string title = fmt::format("w{}-{}-{}", tag, i, std::string(300, 'x'));
            if (!record_history(HistoryKind::Transfer, title, true, nullptr, std::nullopt).has_value()) std::abort();
            if (i % 25 == 0 && !history_prune(1).has_value()) std::abort();
        }
    };
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            worker(100 + p);
            _exit(0);
        }
        kids.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (auto& th : threads) th.join();
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string text = read();
    size_t lines = 0;
    for (size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos; ++pos) ++lines;
    const auto entries = history_read(0);
    EXPECT_EQ(entries.size(), static_cast<size_t>((kProcs + kThreads) * kPerWorker));
    EXPECT_EQ(lines, entries.size());
    for (const auto& e : entries) EXPECT_NE(e.title.rfind("old", 0), 0u);
}

TEST(DataDir, Rules) {
    platform::set_process_env("KIBRAX_DATA_DIR", "   ");
    platform::set_process_env("LOCALAPPDATA", "C:\\Users\\ana\\AppData\\Local");
    EXPECT_EQ(data_dir(), "C:\\Users\\ana\\AppData\\Local\\Kibrax");
    EXPECT_EQ(history_path(), "C:\\Users\\ana\\AppData\\Local\\Kibrax\\history.jsonl");
    platform::set_process_env("KIBRAX_DATA_DIR", " D:\\data ");
    EXPECT_EQ(data_dir(), " D:\\data ");
    platform::set_process_env("KIBRAX_DATA_DIR", std::nullopt);
    platform::set_process_env("LOCALAPPDATA", "");
    EXPECT_EQ(data_dir(), "Kibrax");
    platform::set_process_env("LOCALAPPDATA", std::nullopt);
}

}  // namespace
}  // namespace kibrax
