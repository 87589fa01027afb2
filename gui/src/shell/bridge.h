// The page bridge as the command layer sees it: a call from the page with
// its one-shot answer, and the handle through which answers and events go
// back to the page on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kibrax::gui {

// What the window (or the test host) gives the command layer: the main
// thread, and named events to the page. Both callable from any thread.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Runs fn on the main thread, later.
    virtual void post_to_main(std::function<void()> fn) = 0;
    // Sends a named event with its JSON payload (text) to the page.
    virtual void emit(const std::string& event, const std::string& payload_json) = 0;
};

// One-shot answer of a page call; called on the main thread.
struct Responder {
    std::function<void(std::string answer_json)> resolve;
    std::function<void(std::string error_text)> reject;
};

struct PageCall {
    std::string name;
    std::shared_ptr<const nlohmann::json> args;  // the argument object
    Responder responder;
};

// Routes a page call whose name does not begin with "plugin:". False when
// the name is not a command (the shell then rejects the call with "Command
// {} not found"); true when the call is answered, now or later, through its
// responder.
using CommandHandler = bool (*)(PageCall call, AppHandle& app);

}  // namespace kibrax::gui
