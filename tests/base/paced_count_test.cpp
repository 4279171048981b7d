// A count reported at most once per interval: the first event at once, then the events since
// the last report with the first event after the interval.
#include "base/paced_count.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

// Events from several threads at one instant: one report, and no event counted twice or lost.
TEST(PacedCount, EveryEventIsReportedOnceAcrossThreads) {
  PacedCount count(60s);
  const PacedCount::Clock::time_point start{};
  std::atomic<std::uint64_t> reported{0};
  std::atomic<int> reports{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (auto n = count.note(start)) {
          reported += *n;
          ++reports;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(reported.load() + *count.note(start + 60s), 4001u);
}

}  // namespace
}  // namespace morvi
