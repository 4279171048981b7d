/*
 * Counting and the decision to report share one lock, so no event is reported twice.
 */
#include "base/paced_count.hpp"

namespace morvi {

std::optional<std::uint64_t> PacedCount::note(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  ++unreported_;
  // With a 10 s interval, events at 0, 3 and 12 s return 1, none and 2.
  if (last_report_ && now - *last_report_ < interval_) return std::nullopt;
  last_report_ = now;
  const std::uint64_t count = unreported_;
  unreported_ = 0;
  return count;
}

}  // namespace morvi
