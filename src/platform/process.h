// Running other programs: one runner for every external tool (powershell,
// winget, pnputil, netsh, ...), found on PATH. A program and its arguments are
// passed apart, never through a shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace kibrax::platform {

enum class Window { Hidden, Shown };  // the Windows "no window" creation flag

struct Command {
    std::string program;                  // a name found on PATH, or a path
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // added to the process's
    std::optional<std::string> cwd;       // Windows text or host path
    Window window = Window::Hidden;
    std::optional<std::string> stdin_data;  // else the null device
};

struct Output {
    std::optional<int> exit_code;  // nothing when killed by a signal
    std::string out;
    std::string err;
    bool success() const { return exit_code.has_value() && *exit_code == 0; }
};

// The host path of a program: a path as it is, a name searched on PATH
// (also with ".exe" added or removed).
std::optional<std::string> find_program(const std::string& name);

// Runs to the end and captures both streams (until both close: a grandchild
// that keeps them open keeps the call waiting). Fails only when the program
// cannot be started: not found is os error 2 (ENOENT), a missing working
// folder the same. The Window flag has no meaning on a POSIX host.
Result<Output> run(const Command& cmd);

// A started child that the caller watches.
class Child {
public:
    static Result<Child> start(const Command& cmd);  // streams to the null device
    // The same in a session of its own, so that it may outlive the caller
    // once released.
    static Result<Child> start_own_session(const Command& cmd);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    ~Child();  // kills and reaps a child still running
    int pid() const { return pid_; }
    // The exit code once it ended (-signal when killed), nothing while it runs.
    std::optional<int> poll();
    void kill();
    std::optional<int> wait();
    // Lets a child still running go on after this object (and the caller)
    // ends; it is reaped in the background.
    void release();

private:
    explicit Child(int pid) : pid_(pid) {}
    int pid_ = -1;
    std::optional<int> status_;
};

// Starts a program that outlives the caller, in its own session with its
// streams on the null device; it is reaped in the background.
Status start_detached(const Command& cmd);

}  // namespace kibrax::platform
