#pragma once
// Whole Unix seconds, the time unit of every timestamp the system sends or stores.

#include <chrono>
#include <cstdint>

namespace morvi::core {

// Seconds since 1970-01-01T00:00:00Z of `at`, rounded down; 0 for any time before the epoch.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point at);

// unix_seconds of the system clock now.
std::uint64_t unix_now();

}  // namespace morvi::core
