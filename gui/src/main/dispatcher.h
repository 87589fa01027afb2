// The command dispatcher: every application command of the page, by name, to
// its handler, run inline or synchronously on the main thread, or as a task
// whose one blocking job runs on the pool.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "main/args.h"
#include "util/error.h"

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

// The answer of a command's body: JSON text, or the error whose outermost
// message the page sees.
using Answer = Result<std::string>;

// What a handler gets: its name, its arguments and the application handle.
struct CommandContext {
    Args args;
    AppHandle& app;
    std::string_view name() const { return args.command(); }
};

enum class Kind {
    Inline,    // answered inside invoke_dispatch
    Sync,      // its entry reads, runs and answers on the main thread
    Task,      // a task that awaits one blocking job
    ListTask,  // a task whose job answers [] when it fails abnormally
};

using Handler = Answer (*)(CommandContext&);

struct CommandSpec {
    std::string_view name;
    Kind kind;
    Handler handler;
};

// The 73 commands, in one table.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// Routes a page call of an application command. False when the name is not
// a command (the caller then rejects with "Command {} not found"); true when
// the call is answered, now or later, through its responder.
bool invoke_dispatch(PageCall call, AppHandle& app);

// Runs a handler as a command task on the blocking pool and answers back on
// the main thread (also used by tests with handlers of their own).
void spawn_task(PageCall call, Kind kind, Handler handler, AppHandle& app);

// Answers built from JSON values: typed records (ordered) keep their field
// order, key-by-key objects come sorted. Failing conversions (text that is
// not UTF-8) give the conversion's error text.
Answer answer_json(const nlohmann::json& value);
Answer answer_json(const nlohmann::ordered_json& value);
inline Answer answer_null() { return std::string("null"); }

}  // namespace kibrax::gui
