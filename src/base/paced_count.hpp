#pragma once
// Counts repeated events for a log line that may be written at most once per interval: the
// first event is reported at once, later ones are counted, and the first event after the
// interval has passed reports them all, itself included. Events with no later one to report
// them stay counted. Safe from any thread; the clock is the caller's.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace morvi {

class PacedCount {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PacedCount(Clock::duration interval) : interval_(interval) {}

  // One more event at `now`: the number of events since the last report (this one included)
  // when a report is due, else none.
  std::optional<std::uint64_t> note(Clock::time_point now);

 private:
  const Clock::duration interval_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_report_;
  std::uint64_t unreported_ = 0;
};

}  // namespace morvi
