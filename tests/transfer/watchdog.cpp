// A bound on every test of this program: the copy engine's threads wait on
// one another, and a lost wake-up would otherwise show only as the test
// runner's time-out, with nothing said. A test still running after the bound
// ends the program with what the small-file pools were waiting for.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "transfer/small_files.h"

namespace {

// Far beyond what any test here takes on a loaded machine, far below the
// test runner's own time-out.
constexpr std::chrono::seconds kBound{180};

class Watchdog : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo& test) override {
        std::string name = std::string(test.test_suite_name()) + "." + test.name();
        {
            std::lock_guard lock(mutex_);
            running_ = true;
        }
        thread_ = std::thread([this, name = std::move(name)] { watch(name); });
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        ended_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void watch(const std::string& name) {
        std::unique_lock lock(mutex_);
        if (ended_.wait_for(lock, kBound, [&] { return !running_; })) return;
        const std::string state = kibrax::transfer::small_file_pools_state();
        std::fprintf(stderr, "%s: still running after %lld s; what the copies wait for:\n%s\n", name.c_str(),
                     static_cast<long long>(kBound.count()), state.c_str());
        std::fflush(stderr);
        std::abort();
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = false;
    std::thread thread_;
};

// Installed before main: every test of the program gets the bound.
[[maybe_unused]] const bool kInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
    return true;
}();

}  // namespace
