#pragma once
// The two per-connection rate limiters, both continuous-refill token buckets on doubles.
// Neither is shared or locked: the TokenBucket is changed while its connection's entry in
// the clients map is held, the ByteRateLimiter belongs to the connection's read loop alone.

#include <chrono>
#include <cstdint>
#include <functional>

namespace morvi::sessions {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicInstant = MonotonicClock::time_point;

// Limits "hello" and "publish_key_bundle" together: 6 at once, one more every 10 s.
class TokenBucket {
 public:
  static constexpr double kCapacity = 6.0;
  static constexpr double kRefillPerSecond = 0.1;

  // A full bucket, last refilled at `now` (the connection's registration).
  explicit TokenBucket(MonotonicInstant now) : tokens_(kCapacity), last_(now) {}

  // Refills for the time since the last call (none when `now` is earlier, which then
  // becomes the last refill), then takes one token if a whole one is there.
  bool try_take(MonotonicInstant now);

  double tokens() const { return tokens_; }

 private:
  double tokens_;
  MonotonicInstant last_;
};

// Limits the bytes per second a connection sends to the relay; the read loop asks it, per
// received message, how long to pause before reading on.
class ByteRateLimiter {
 public:
  using Now = std::function<MonotonicInstant()>;

  // rate = rate_limit_bps, capacity = max(max_message_bytes, rate_limit_bps); both at least
  // 1. Starts full. `now` is the clock (injectable for tests).
  ByteRateLimiter(std::uint64_t rate_limit_bps, std::uint64_t max_message_bytes,
                  Now now = [] { return MonotonicClock::now(); });

  // Charges n bytes. Zero means go on at once; otherwise pause that long before the next
  // read. A debt stays as negative tokens and is paid back by the refill of later calls.
  std::chrono::nanoseconds delay_for(std::uint64_t n);

  double rate() const { return rate_; }
  double capacity() const { return capacity_; }
  double tokens() const { return tokens_; }

 private:
  double rate_;
  double capacity_;
  double tokens_;
  MonotonicInstant last_;
  Now now_;
};

}  // namespace morvi::sessions
