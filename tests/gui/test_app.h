// A stand-in for the window: a main-thread queue the test drains, and the
// events it was sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/dispatcher.h"

namespace kibrax::gui::testing {

class TestApp : public AppHandle {
public:
    void post_to_main(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
        cv_.notify_all();
    }
    void emit(const std::string& event, const std::string& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(event, payload);
    }
    // Runs posted functions on this (the "main") thread until done() or 10 s.
    bool pump_until(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_until(lock, deadline, [&] { return !posted_.empty(); })) return false;
            auto fn = std::move(posted_.front());
            posted_.pop_front();
            lock.unlock();
            fn();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> posted_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// The outcome of one page call.
struct Outcome {
    std::optional<std::string> ok;   // answer JSON text
    std::optional<std::string> err;  // rejection text
    std::thread::id answered_on;
    bool done() const { return ok.has_value() || err.has_value(); }
};

}  // namespace kibrax::gui::testing
