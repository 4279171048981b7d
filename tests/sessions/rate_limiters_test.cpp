// TokenBucket and ByteRateLimiter on an injected clock; expected values worked by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "sessions/rate_limiters.hpp"

namespace morvi::sessions {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const MonotonicInstant kStart = MonotonicInstant() + std::chrono::hours(1000);

TEST(TokenBucket, SixAtOnceThenRefused) {
  TokenBucket bucket(kStart);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(bucket.try_take(kStart)) << i;
  EXPECT_FALSE(bucket.try_take(kStart));
}

// 5 s after the sixth take there is half a token (refused); another 5 s makes it whole:
// the half token survives the refused call.
TEST(TokenBucket, RefusedCallKeepsTheRefilledFraction) {
  TokenBucket bucket(kStart);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(bucket.try_take(kStart));
  EXPECT_FALSE(bucket.try_take(kStart + seconds(5)));
  EXPECT_DOUBLE_EQ(bucket.tokens(), 0.5);
  EXPECT_TRUE(bucket.try_take(kStart + seconds(10)));
  EXPECT_FALSE(bucket.try_take(kStart + seconds(10)));
}

// An earlier reading adds nothing and becomes the new last refill: 10 s after it one token
// is back, which would not be so if last had stayed at the later instant.
TEST(TokenBucket, EarlierClockMovesLastBack) {
  TokenBucket bucket(kStart);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(bucket.try_take(kStart));
  EXPECT_FALSE(bucket.try_take(kStart - seconds(100)));
  EXPECT_TRUE(bucket.try_take(kStart - seconds(90)));
}

TEST(TokenBucket, NeverHoldsMoreThanSix) {
  TokenBucket bucket(kStart);
  ASSERT_TRUE(bucket.try_take(kStart));
  EXPECT_TRUE(bucket.try_take(kStart + std::chrono::hours(24)));
  EXPECT_DOUBLE_EQ(bucket.tokens(), 5.0);
}

struct FakeClock {
  MonotonicInstant now = kStart;
  ByteRateLimiter::Now fn() {
    return [this] { return now; };
  }
};

struct SizingCase {
  std::uint64_t rate_limit_bps;
  std::uint64_t max_message_bytes;
  double rate;
  double capacity;
};

TEST(ByteRateLimiter, RateAndCapacityFromTheSettings) {
  const SizingCase cases[] = {
      {1048576, 4194304, 1048576.0, 4194304.0},  // capacity = max_message_bytes
      {2000000, 1000000, 2000000.0, 2000000.0},  // capacity = one second of the rate
      {0, 0, 1.0, 1.0},                          // zeros count as 1
      {0, 500, 1.0, 500.0},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    ByteRateLimiter limiter(c.rate_limit_bps, c.max_message_bytes, clock.fn());
    EXPECT_DOUBLE_EQ(limiter.rate(), c.rate) << c.rate_limit_bps << "/" << c.max_message_bytes;
    EXPECT_DOUBLE_EQ(limiter.capacity(), c.capacity);
    EXPECT_DOUBLE_EQ(limiter.tokens(), c.capacity);  // starts full
  }
}

TEST(ByteRateLimiter, BurstPassesThenOneSecondOfDebt) {
  FakeClock clock;
  ByteRateLimiter limiter(1048576, 4194304, clock.fn());
  EXPECT_EQ(limiter.delay_for(4194304), nanoseconds::zero());
  EXPECT_EQ(limiter.delay_for(1048576), seconds(1));
  // Pausing as told pays the debt back to exactly zero, which is not a debt.
  clock.now += seconds(1);
  EXPECT_EQ(limiter.delay_for(0), nanoseconds::zero());
  EXPECT_DOUBLE_EQ(limiter.tokens(), 0.0);
}

TEST(ByteRateLimiter, MessageOfExactlyTheAvailableTokensIsFree) {
  FakeClock clock;
  ByteRateLimiter limiter(1000, 1000, clock.fn());
  EXPECT_EQ(limiter.delay_for(1000), nanoseconds::zero());
  clock.now += milliseconds(250);  // 250 bytes back
  EXPECT_EQ(limiter.delay_for(250), nanoseconds::zero());
  EXPECT_EQ(limiter.delay_for(500), milliseconds(500));
  // Debt of 500 at 1000 B/s: 0.2 s later 300 is still owed, plus 100 more charged.
  clock.now += milliseconds(200);
  EXPECT_EQ(limiter.delay_for(100), milliseconds(400));
}

TEST(ByteRateLimiter, RefillStopsAtCapacityAndIgnoresAnEarlierClock) {
  FakeClock clock;
  ByteRateLimiter limiter(1000, 1000, clock.fn());
  clock.now += std::chrono::hours(1);
  EXPECT_EQ(limiter.delay_for(1500), milliseconds(500));  // full is 1000, not 3.6 million
  clock.now -= seconds(10);
  EXPECT_EQ(limiter.delay_for(0), milliseconds(500));     // nothing refilled
  clock.now += milliseconds(500);
  EXPECT_EQ(limiter.delay_for(0), nanoseconds::zero());   // counted from the earlier reading
}

// A charge far beyond what a clock can express yields the longest pause, not an overflow.
TEST(ByteRateLimiter, HugeChargeClampsThePause) {
  FakeClock clock;
  ByteRateLimiter limiter(1, 1, clock.fn());
  EXPECT_EQ(limiter.delay_for(std::numeric_limits<std::uint64_t>::max()), nanoseconds::max());
}

}  // namespace
}  // namespace morvi::sessions
