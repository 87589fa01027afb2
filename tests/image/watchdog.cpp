// A bound on every test of this program: a volume image's blocks are made on
// worker threads and taken by the writer in order, so a block never handed
// over would hang the test silently. A test still running after the bound
// ends the program with what the block pipelines were waiting for.
#include "image/volume_image.h"
#include "support/watchdog.h"

namespace {

// Far beyond what any test here takes on a loaded machine (the largest
// manifest can take a minute there), far below the test runner's time-out.
[[maybe_unused]] const bool kWatched = kibrax::testing::install_watchdog(
    std::chrono::seconds(180), [] { return kibrax::image::volume_pipelines_state(); });

}  // namespace
