// A stand-in for the window: a main-thread queue the test drains, and the
// events it was sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/dispatcher.h"

namespace kibrax::gui::testing {

// The outcome of one page call.
struct Outcome {
    std::optional<std::string> ok;   // answer JSON text
    std::optional<std::string> err;  // rejection text
    std::thread::id answered_on;
    bool done() const { return ok.has_value() || err.has_value(); }
};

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
    // Runs posted functions on this (the "main") thread until done() or 30 s.
    bool pump_until(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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

    // A page call whose outcome is recorded in the returned slot.
    static PageCall make_call(const std::string& name, const std::string& args_json, std::shared_ptr<Outcome> out) {
        return PageCall{name, std::make_shared<const nlohmann::json>(nlohmann::json::parse(args_json)),
                        Responder{[out](std::string a) {
                                      out->ok = std::move(a);
                                      out->answered_on = std::this_thread::get_id();
                                  },
                                  [out](std::string e) {
                                      out->err = std::move(e);
                                      out->answered_on = std::this_thread::get_id();
                                  }}};
    }

    // Dispatches a call and waits for its answer, as the window would.
    Outcome call(const std::string& name, const std::string& args_json = "{}") {
        auto out = std::make_shared<Outcome>();
        if (!invoke_dispatch(make_call(name, args_json, out), *this)) {
            out->err = "Command " + name + " not found";
            return *out;
        }
        if (!pump_until([&] { return out->done(); })) out->err = "<no answer within 30 s>";
        return *out;
    }

    // The events emitted so far, oldest first: name and payload JSON.
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> posted_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace kibrax::gui::testing
