// PacedCount noted from several threads at once.
#include "base/paced_count.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace morvi {
namespace {

using namespace std::chrono_literals;

// Events from several threads at one instant: one report, and no event counted twice or lost.
TEST(PacedCountConcurrency, EveryEventIsReportedOnceAcrossThreads) {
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
