/*
 * Bounds each test with a thread of its own, which sleeps on a condition variable until the test
 * ends or the bound passes. The test's side and the thread share one flag under a mutex, so an end
 * that comes before the wait begins is still seen. Joining at the test's end leaves no thread over
 * when the next test starts one. Past the bound the whole process aborts, so the tests after it do
 * not run.
 */
#include "support/watchdog.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace kibrax::testing {

namespace {

class Watchdog : public ::testing::EmptyTestEventListener {
public:
    Watchdog(std::chrono::seconds bound, std::function<std::string()> what_waits)
        : bound_(bound), what_waits_(std::move(what_waits)) {}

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
        // The predicate is tested before sleeping and after each wake-up, so a spurious wake-up
        // goes on waiting. False means the bound passed with the test still running.
        if (ended_.wait_for(lock, bound_, [&] { return !running_; })) return;
        // Runs on the watchdog's thread with mutex_ held: a test that ends just now blocks in
        // OnTestEnd until the abort.
        const std::string state = what_waits_();
        std::fprintf(stderr, "%s: still running after %lld s; what it waits for:\n%s\n", name.c_str(),
                     static_cast<long long>(bound_.count()), state.c_str());
        std::fflush(stderr);
        std::abort();
    }

    const std::chrono::seconds bound_;
    const std::function<std::string()> what_waits_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = false;
    std::thread thread_;
};

}  // namespace

// The listener list takes ownership of what it is given, so the new has no delete here.
bool install_watchdog(std::chrono::seconds bound, std::function<std::string()> what_waits) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(bound, std::move(what_waits)));
    return true;
}

}  // namespace kibrax::testing
