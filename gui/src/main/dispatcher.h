// The command dispatcher: every application command of the page, by name, to
// its handler, run inline or synchronously on the main thread, or as a task
// whose one blocking job runs on the pool.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "main/args.h"
#include "shell/bridge.h"
#include "util/error.h"

namespace kibrax::gui {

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
