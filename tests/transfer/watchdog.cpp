// A bound on every test of this program: the copy engine's threads wait on
// one another. A test still running after the bound ends the program with
// what the small-file pools were waiting for.
#include "support/watchdog.h"
#include "transfer/small_files.h"

namespace {

// Far beyond what any test here takes on a loaded machine, far below the
// test runner's own time-out.
[[maybe_unused]] const bool kWatched = kibrax::testing::install_watchdog(
    std::chrono::seconds(180), [] { return kibrax::transfer::small_file_pools_state(); });

}  // namespace
