// A stand-in for the window: a main-thread queue the test drains, and the
// events it was sent; and the fixture command tests build on.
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

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/dispatcher.h"
#include "platform/fs.h"
#include "support/test_machine.h"
#include "util/json.h"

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

    // A page call whose outcome is recorded in the returned slot; its
    // arguments read as the window reads them.
    static PageCall make_call(const std::string& name, const std::string& args_json, std::shared_ptr<Outcome> out) {
        return PageCall{name, std::make_shared<const nlohmann::json>(kibrax::json::parse(args_json).value()),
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

// Outside the namespace of Outcome, so that a test's own ok() is never made
// ambiguous by argument-dependent lookup.
namespace answers {
// The answer of a call that must succeed, parsed (null when it did not).
inline nlohmann::json ok(const Outcome& out) {
    EXPECT_TRUE(out.ok.has_value()) << out.err.value_or("");
    return out.ok.has_value() ? nlohmann::json::parse(*out.ok) : nlohmann::json();
}
}  // namespace answers

// The lines of the history log at path, each parsed as it is stored, oldest
// first; none when there is no log.
inline std::vector<nlohmann::json> history_log(const kibrax::testing::TestMachine& m, const std::string& path) {
    std::vector<nlohmann::json> out;
    if (!kibrax::fs::exists(path)) return out;
    const std::string text = m.read(path);
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// A window stand-in and the two ways a test expects a command to answer.
class CommandTest : public ::testing::Test {
protected:
    // The answer of a command that must succeed, parsed.
    nlohmann::json ok(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        auto out = app_.call(cmd, args.dump());
        EXPECT_TRUE(out.ok.has_value()) << cmd << ": " << out.err.value_or("");
        return out.ok.has_value() ? nlohmann::json::parse(*out.ok) : nlohmann::json();
    }
    nlohmann::json ok(const Outcome& out) { return answers::ok(out); }
    // The rejection text of a command that must fail.
    std::string refusal(const std::string& cmd, const nlohmann::json& args) {
        auto out = app_.call(cmd, args.dump());
        EXPECT_FALSE(out.ok.has_value()) << *out.ok;
        return out.err.value_or("");
    }

    TestApp app_;
};

}  // namespace kibrax::gui::testing
