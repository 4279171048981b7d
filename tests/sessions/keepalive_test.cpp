// The keepalive cycle's decisions on a clock the test moves by hand: the jittered interval,
// the answer limit measured from the Ping's write, and the clock that records that write.
#include "sessions/keepalive.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace morvi::sessions {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(KeepaliveInterval, JitterSpansTwentyFiveToThirtyFiveSeconds) {
  EXPECT_EQ(keepalive_interval_for(0.0), 25'000ms);
  EXPECT_EQ(keepalive_interval_for(0.25), 27'500ms);
  EXPECT_EQ(keepalive_interval_for(std::nextafter(1.0, 0.0)), 35'000ms);
  EXPECT_EQ(keepalive_interval_for(0.00004), 25'000ms);  // 0.4 ms rounds down
  EXPECT_EQ(keepalive_interval_for(0.00006), 25'001ms);  // 0.6 ms rounds up

  milliseconds lowest = 60s, highest = 0ms;
  for (int i = 0; i < 10'000; ++i) {
    const milliseconds d = keepalive_interval(std::nullopt);
    ASSERT_GE(d, 25'000ms);
    ASSERT_LE(d, 35'000ms);
    lowest = std::min(lowest, d);
    highest = std::max(highest, d);
  }
  // A fresh draw each cycle: the samples cover the range (each bound missed with p < 1e-400).
  EXPECT_LT(lowest, 26'000ms);
  EXPECT_GT(highest, 34'000ms);
  EXPECT_EQ(keepalive_interval(1500ms), 1500ms);
}

class KeepaliveStepTest : public ::testing::Test {
 protected:
  MonotonicInstant at(milliseconds since_base) const { return clock_.base + since_base; }
  KeepaliveStep step(std::optional<MonotonicInstant> sent, MonotonicInstant now) const {
    return keepalive_step(clock_, sent, now, 60s);
  }
  PingClock clock_;
};

TEST_F(KeepaliveStepTest, WithoutAnOutstandingPingAPingIsQueued) {
  EXPECT_EQ(step(std::nullopt, at(30s)), KeepaliveStep::QueuePing);
  clock_.record_ping_written(at(1s));
  EXPECT_EQ(step(std::nullopt, at(10min)), KeepaliveStep::QueuePing);
}

TEST_F(KeepaliveStepTest, APingNotYetWrittenNeverTimesOut) {
  EXPECT_EQ(step(at(1s), at(10min)), KeepaliveStep::Wait);
  // An earlier Ping's write does not count for the one queued later.
  clock_.record_ping_written(at(500ms));
  EXPECT_EQ(step(at(1s), at(10min)), KeepaliveStep::Wait);
}

TEST_F(KeepaliveStepTest, TheAnswerLimitRunsFromTheWrite) {
  clock_.record_ping_written(at(1200ms));
  EXPECT_EQ(step(at(1s), at(61200ms)), KeepaliveStep::Wait);  // exactly 60 s: not more
  EXPECT_EQ(step(at(1s), at(61201ms)), KeepaliveStep::TimedOut);
}

TEST_F(KeepaliveStepTest, APingWrittenWithinTheMillisecondOfItsQueueingCounts) {
  clock_.record_ping_written(at(1s) + 400us);
  EXPECT_EQ(step(at(1s) + 100us, at(61s)), KeepaliveStep::Wait);
  EXPECT_EQ(step(at(1s) + 100us, at(61s) + 1ms), KeepaliveStep::TimedOut);
}

TEST(PingClockTest, PingWriteTimeNeverMovesBackwards) {
  PingClock clock;
  clock.record_ping_written(clock.base + 5s);
  clock.record_ping_written(clock.base + 2s);
  EXPECT_EQ(clock.ping_written_ms.load(), 5001u);
  EXPECT_EQ(clock.last_ping_written(), clock.base + 5s);
}

}  // namespace
}  // namespace morvi::sessions
