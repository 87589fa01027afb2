// Two copies at once: a job whose folders overlap a running job's is refused,
// and opposite copies that delete their sources never lose or cut a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "temp_tree.h"
#include "transfer/copy_tree.h"
#include "transfer/file_copy.h"
#include "transfer/folder_claims.h"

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

}  // namespace
}  // namespace kibrax::transfer
