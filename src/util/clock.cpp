/*
 * Splits a system clock reading into whole seconds since 1970 and the leftover nanoseconds.
 */
#include "util/clock.h"

#include <chrono>

namespace kibrax {

namespace {
std::chrono::nanoseconds since_epoch() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
}
}  // namespace

uint64_t unix_now() {
    const auto ns = since_epoch().count();
    return ns < 0 ? 0 : static_cast<uint64_t>(ns / 1'000'000'000);
}

// Takes a reading of its own, so a pair made with unix_now() may straddle a second boundary.
uint32_t clock_subsec_nanos() {
    const auto ns = since_epoch().count();
    return ns < 0 ? 0 : static_cast<uint32_t>(ns % 1'000'000'000);
}

}  // namespace kibrax
