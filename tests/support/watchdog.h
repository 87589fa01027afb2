// A bound on every test of a test program whose code waits on threads of its
// own: a lost wake-up would otherwise show only as the test runner's
// time-out, with nothing said. A test still running after the bound ends the
// program, printing what the code under test was waiting for.
//
//     // in one file of the test program:
//     [[maybe_unused]] const bool kWatched =
//         kibrax::testing::install_watchdog(std::chrono::seconds(120), [] { return pipelines_state(); });
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kibrax::testing {

// Installs the bound for every test of the program; `what_waits` describes
// the threads' state when the bound is reached. Answers true.
bool install_watchdog(std::chrono::seconds bound, std::function<std::string()> what_waits);

}  // namespace kibrax::testing
