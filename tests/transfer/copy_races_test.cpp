// Two copies at once: a job whose folders overlap a running job's is refused,
// and opposite copies that delete their sources never lose or cut a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "temp_tree.h"
#include "transfer/copy_tree.h"
#include "transfer/file_copy.h"
#include "transfer/folder_claims.h"
#include "platform/fs.h"
#include "platform/winpath.h"

namespace kibrax::transfer {
namespace {

using kibrax::testing::pattern;
using kibrax::testing::TempTree;

constexpr char kBusy[] = " já está em uso por outra cópia ou movimentação em andamento; espere ela terminar";

// A copy of src\X into src\Y that stands still in its start report until
// released, so that a second job certainly runs while it does.
class HeldCopy {
public:
    HeldCopy(const TempTree& t, std::string src, std::string dst) {
        job_ = std::async(std::launch::async, [this, &t, src, dst] {
            static std::atomic<bool> never{false};
            return copy_tree_verified(t.win(src), t.win(dst), TransferOptions{true, true, true, true}, never,
                                      [this](const CopyProgress&) {
                                          if (!started_.exchange(true)) {
                                              running_.set_value();
                                              release_.get_future().wait();
                                          }
                                      });
        });
        // Bounded: a first job that ends (or fails) before its first report
        // must not hang the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (running_future_.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            if (job_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                ADD_FAILURE() << "the first copy ended before its first report";
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the first copy never reported";
                return;
            }
        }
    }
    Result<TransferStats> finish() {
        if (started_) release_.set_value();
        return job_.get();
    }

private:
    std::atomic<bool> started_{false};
    std::promise<void> running_;
    std::future<void> running_future_ = running_.get_future();
    std::promise<void> release_;
    std::future<Result<TransferStats>> job_;
};

TEST(CopyRaces, AJobOverlappingARunningOneIsRefusedBeforeAnythingIsMade) {
    struct Case {
        const char* name;
        const char* src;
        const char* dst;
        const char* named;  // the folder the refusal names; null: allowed
    };
    const std::vector<Case> cases = {
        {"the opposite copy", "Y", "X", "Y"},
        {"the same source", "X", "Z", "X"},
        {"into the running job's source", "Z", "X\\new", "X\\new"},
        {"from inside its destination", "Y\\inner", "Z", "Y\\inner"},
        {"onto a folder that holds its destination", "Z", ".", "."},
        {"folders of their own", "Z", "W", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        t.write("X\\a.bin", pattern(1000, 1));
        t.write("Y\\inner\\b.bin", pattern(1000, 2));
        t.write("Z\\c.bin", pattern(1000, 3));
        HeldCopy first(t, "X", "Y");
        static std::atomic<bool> never{false};
        const std::string dst = std::string(c.dst) == "." ? t.win() : t.win(c.dst);
        Result<TransferStats> second = copy_tree_verified(t.win(c.src), dst, TransferOptions{true, true, true, true},
                                                          never, [](const CopyProgress&) {});
        if (c.named == nullptr) {
            EXPECT_TRUE(second.has_value());
        } else {
            ASSERT_FALSE(second.has_value());
            const std::string named = std::string(c.named) == "." ? t.win() : t.win(c.named);
            EXPECT_EQ(second.error().message(), named + kBusy);
            EXPECT_FALSE(t.exists("X\\new"));
            EXPECT_EQ(t.read("Z\\c.bin"), pattern(1000, 3));
        }
        Result<TransferStats> done = first.finish();
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(t.read("Y\\a.bin"), pattern(1000, 1));
        // Claims end with their job: the opposite copy runs now.
        Result<TransferStats> back = copy_tree_verified(
            t.win("Y"), t.win("X"), TransferOptions{true, true, false, true}, never, [](const CopyProgress&) {});
        EXPECT_TRUE(back.has_value());
    }
}

TEST(CopyRaces, ClaimsOfOneThreadNest) {
    TempTree t;
    t.mkdir("X");
    Result<FolderClaim> outer = FolderClaim::take({t.win("X"), t.win("Y")});
    ASSERT_TRUE(outer.has_value());
    Result<FolderClaim> inner = FolderClaim::take({t.win("Y"), t.win("X")});
    EXPECT_TRUE(inner.has_value());
    std::thread other([&] {
        Result<FolderClaim> elsewhere = FolderClaim::take({t.win("Y\\deep")});
        ASSERT_FALSE(elsewhere.has_value());
        EXPECT_EQ(elsewhere.error().message(), t.win("Y\\deep") + kBusy);
    });
    other.join();
}

// Both folders hold the same file and each job moves it into the other. A
// copy that truncated its target in place cut the other job's source; here
// the file is whole wherever it is, in every run.
TEST(CopyRaces, OppositeMovesNeverLoseOrCutAFile) {
    const std::string content = pattern(3 * kBlockSize + 4321, 8);
    constexpr int kRuns = 20;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        TempTree t;
        t.write("X\\a.bin", content);
        t.write("Y\\a.bin", content);
        std::atomic<int> ready{0};
        auto job = [&](const char* src, const char* dst) {
            static std::atomic<bool> never{false};
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            return copy_tree_verified(t.win(src), t.win(dst), TransferOptions{true, true, true, true}, never,
                                      [](const CopyProgress&) {});
        };
        auto one = std::async(std::launch::async, job, "X", "Y");
        auto two = std::async(std::launch::async, job, "Y", "X");
        (void)one.get();
        (void)two.get();
        const bool in_x = t.exists("X\\a.bin"), in_y = t.exists("Y\\a.bin");
        ASSERT_TRUE(in_x || in_y);
        if (in_x) {
            EXPECT_TRUE(t.read("X\\a.bin") == content) << "X\\a.bin was cut";
        }
        if (in_y) {
            EXPECT_TRUE(t.read("Y\\a.bin") == content) << "Y\\a.bin was cut";
        }
    }
}

// The names of a host folder grouped without ASCII case: a group of more
// than one is a pair Windows could never hold. Temporary files left out.
std::map<std::string, std::vector<std::string>> names_by_case(const std::filesystem::path& folder) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(".kibrax-")) out[winpath::ascii_lower(name)].push_back(name);
    }
    return out;
}

std::string numbered(const char* form, int n) { return fmt::format(fmt::runtime(form), n); }

// Another program at work in the destination while a copy runs, as a Windows
// program would be: its names are taken through the platform, so a name
// taken in any case is taken. It starts with the copy's first report and
// goes on until done or the copy ends.
class OtherProgram {
public:
    explicit OtherProgram(std::function<void(int)> step, int from, int to) : step_(std::move(step)), from_(from), to_(to) {}
    ~OtherProgram() { stop(); }
    void start() {
        if (thread_.joinable()) return;
        thread_ = std::thread([this] {
            for (int n = from_; n >= to_ && !stop_.load(); --n) {
                step_(n);
                ++steps_;
            }
        });
    }
    int stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return steps_;
    }

private:
    std::function<void(int)> step_;
    int from_, to_;
    std::atomic<bool> stop_{false};
    std::atomic<int> steps_{0};
    std::thread thread_;
};

constexpr int kCaseFiles = 3000;

// 3,000 files copied into a folder where another program creates
// F2999.TXT down to F1501.TXT, or renames files already there to upper case:
// the copy never makes a second name of the same letters, and its answer
// counts exactly the files of its own that stand there.
TEST(CopyRaces, NamesMadeInAnotherCaseDuringTheCopyNeverMakePairs) {
    struct Case {
        const char* name;
        bool overwrite;
        bool dst_filled;  // the destination holds f0000.txt... (old content) before
        std::function<void(const TempTree&, int)> other;
    };
    const std::vector<Case> cases = {
        {"new names made in upper case", false, false,
         [](const TempTree& t, int n) {
             // A create that never replaces, as a Windows program's CREATE_NEW;
             // one that met the copy's name made at the same moment yields,
             // as it would have failed there.
             auto f = fs::File::open(t.win(numbered("dst\\F{:04}.TXT", n)), fs::File::Mode::CreateNew);
             if (!f.has_value()) return;
             (void)f->write_all("theirs", 6);
             (void)f->close();
             if (t.exists(numbered("dst\\f{:04}.txt", n))) std::filesystem::remove(t.host(numbered("dst/F{:04}.TXT", n)));
         }},
        {"case-only renames of files there", true, true,
         [](const TempTree& t, int n) {
             (void)fs::rename(t.win(numbered("dst\\f{:04}.txt", n)), t.win(numbered("dst\\F{:04}.TXT", n)));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        for (int n = 0; n < kCaseFiles; ++n) {
            t.write(numbered("src\\f{:04}.txt", n), numbered("ours {}", n));
            if (c.dst_filled) t.write(numbered("dst\\f{:04}.txt", n), "old");
        }
        t.mkdir("dst");
        OtherProgram other([&](int n) { c.other(t, n); }, kCaseFiles - 1, kCaseFiles / 2 + 1);
        static std::atomic<bool> never{false};
        auto run = copy_tree_verified(t.win("src"), t.win("dst"), TransferOptions{true, c.overwrite, false, false},
                                      never, [&](const CopyProgress&) { other.start(); });
        const int steps = other.stop();
        ASSERT_TRUE(run.has_value()) << run.error().chain();
        ASSERT_GT(steps, 0);

        uint64_t ours = 0, theirs = 0;
        for (const auto& [folded, names] : names_by_case(t.host("dst"))) {
            ASSERT_EQ(names.size(), 1u) << fmt::format("{} ({}) ~ {} ({})", names[0], t.read("dst\\" + names[0]),
                                                       names[1], t.read("dst\\" + names[1]));
            const std::string content = t.read("dst\\" + names[0]);
            const int n = std::stoi(folded.substr(1, 4));
            if (content == numbered("ours {}", n)) ++ours;
            else ++theirs;
        }
        EXPECT_EQ(run->files, ours);
        EXPECT_EQ(run->verified, ours);
        if (c.overwrite) {
            // Every file lands, under whichever case its name has by then.
            EXPECT_EQ(ours, uint64_t(kCaseFiles));
            EXPECT_EQ(run->errors, std::vector<std::string>{});
        } else {
            // A name both made at the same moment may be left to neither.
            EXPECT_EQ(run->files + run->skipped, uint64_t(kCaseFiles));
            EXPECT_LE(theirs, run->skipped);
            EXPECT_GE(theirs + 2, run->skipped);
        }
    }
}

// A folder of the destination replaced by a link to another folder once the
// copy has begun to fill it: nothing lands in the folder the link leads to,
// and the answer counts only the files that stand in the folder the copy made.
TEST(CopyRaces, AFolderSwappedForALinkMidCopyIsNotWrittenThrough) {
    TempTree t;
    constexpr int kFiles = 3000;
    for (int n = 0; n < kFiles; ++n) t.write(numbered("src\\data\\f{:04}.txt", n), numbered("ours {}", n));
    for (int n = 0; n < kFiles; n += 100) t.write(numbered("victim\\f{:04}.txt", n), "victim's own");
    const auto victim_before = names_by_case(t.host("victim"));

    std::atomic<bool> swapped{false};
    std::thread swapper([&] {
        // Once the copy has put some files in place, the folder goes and a
        // link to the victim's folder takes its name.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            if (std::filesystem::exists(t.host("dst/data"), ec) && names_by_case(t.host("dst/data")).size() >= 100) {
                std::filesystem::rename(t.host("dst/data"), t.host("moved"));
                std::filesystem::create_directory_symlink(t.host("victim"), t.host("dst/data"));
                swapped = true;
                return;
            }
            std::this_thread::yield();
        }
    });
    static std::atomic<bool> never{false};
    // A report after every file, each a little slow: the copy is still going
    // when the swap comes.
    auto tick = std::make_shared<std::chrono::steady_clock::time_point>();
    auto clock = [tick] { return *tick += std::chrono::seconds(1); };
    auto run = copy_tree_verified(t.win("src"), t.win("dst"), TransferOptions{true, true, false, false}, never,
                                  [](const CopyProgress&) { std::this_thread::sleep_for(std::chrono::microseconds(200)); },
                                  clock);
    swapper.join();
    ASSERT_TRUE(swapped.load());
    ASSERT_TRUE(run.has_value()) << run.error().chain();

    const auto victim_after = names_by_case(t.host("victim"));
    EXPECT_EQ(victim_after, victim_before);
    for (const auto& [folded, names] : victim_after) EXPECT_EQ(t.read("victim\\" + names[0]), "victim's own") << names[0];
    // Counted: files put in place while the folder stood at its path. One
    // put there at the moment of the swap may be left out of the count,
    // never one that went elsewhere.
    const uint64_t landed = names_by_case(t.host("moved")).size();
    EXPECT_LT(landed, uint64_t(kFiles));
    EXPECT_LE(run->files, landed);
    EXPECT_GE(run->files + 16, landed);
    EXPECT_EQ(run->verified, run->files);
    EXPECT_EQ(run->digests.size(), run->files);
    EXPECT_FALSE(run->errors.empty());
    for (const std::string& e : run->errors) EXPECT_THAT(e, ::testing::HasSubstr(kFolderReplaced));
}

}  // namespace
}  // namespace kibrax::transfer
