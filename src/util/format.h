// Size and time texts shown to the user.
#pragma once

#include <cstdint>
#include <string>

namespace kibrax {

// "{} B" below 1024, else "{:.1} {}" in KB, MB, GB or TB (steps of 1024).
std::string format_bytes(uint64_t bytes);
// "YYYY-MM-DD HH:MM UTC" of Unix seconds, seconds dropped.
std::string format_utc_minutes(uint64_t unix_seconds);
// "YYYY-MM-DD HH:MM:SS UTC" of Unix seconds.
std::string format_utc_seconds(uint64_t unix_seconds);

}  // namespace kibrax
