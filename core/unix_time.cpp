/*
 * Converts system clock times to whole, unsigned Unix seconds.
 */
#include "core/unix_time.hpp"

namespace morvi::core {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point at) {
  const auto since_epoch = at.time_since_epoch();
  // Without this, a negative count would become a huge number in the unsigned cast.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace morvi::core
