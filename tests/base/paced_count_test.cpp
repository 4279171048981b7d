// A count reported at most once per interval: the first event at once, then the events since
// the last report with the first event after the interval.
#include "base/paced_count.hpp"

#include <gtest/gtest.h>


namespace morvi {
namespace {

using namespace std::chrono_literals;

TEST(PacedCount, ReportsAtMostOncePerIntervalWithTheCountSinceTheLastReport) {
  const PacedCount::Clock::time_point start{};
  struct Event {
    std::chrono::seconds at;
    std::optional<std::uint64_t> reported;
  };
  const Event timeline[] = {
      {0s, 1},              // the first, at once
      {1s, std::nullopt},   //
      {30s, std::nullopt},  //
      {59s, std::nullopt},  // 59 s after the report: not yet
      {60s, 4},             // the three held back, and this one
      {61s, std::nullopt},  //
      {200s, 2},            // a long quiet spell: the one left over, and this one
      {260s, 1},            // exactly an interval later
  };
  PacedCount count(60s);
  for (const Event& e : timeline) {
    SCOPED_TRACE(e.at.count());
    EXPECT_EQ(count.note(start + e.at), e.reported);
  }
}

}  // namespace
}  // namespace morvi
