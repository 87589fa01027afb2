// The system clock in the forms the stored files use.
#pragma once

#include <cstdint>

namespace kibrax {

// Whole Unix seconds; 0 when the clock reads before 1970.
uint64_t unix_now();
// The nanoseconds within the current second of a fresh clock reading
// (0 before 1970).
uint32_t clock_subsec_nanos();

}  // namespace kibrax
