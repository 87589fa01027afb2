// Starting a program for a few seconds, to see whether it still opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kibrax::relocate {

enum class LaunchOutcome {
    stay,  // still running when the time ran out, then closed by the test
    exit,  // ended by itself within the time
    fail,  // did not start
};

struct LaunchResult {
    std::string exe;                // the path tested, as given
    std::string detail;             // what happened, in Portuguese
    std::optional<int32_t> exit_code;  // only for exit
    uint64_t waited_ms = 0;         // from just before the start; 0 for fail
    LaunchOutcome outcome = LaunchOutcome::fail;
};

// How often a running program is looked at.
inline constexpr std::chrono::milliseconds kLaunchPollInterval{120};

// Starts exe with args (streams on the null device, the caller's working
// folder, a normal window) and watches it for up to limit, every 120 ms; a
// program still running then is terminated and waited for. Never fails:
// every problem is a fail or stay result with its detail.
LaunchResult launch_test(const std::string& exe, const std::vector<std::string>& args,
                         std::chrono::nanoseconds limit);

}  // namespace kibrax::relocate
