/*
 * Refills both buckets lazily: no timer runs, each call turns the time since the previous one into
 * tokens, caps them and then charges. They differ on a shortfall: TokenBucket refuses and takes
 * nothing, while ByteRateLimiter takes the charge anyway, goes negative and returns the time the
 * refill needs to reach zero again. Both move last_ even when they refuse or owe.
 */
#include "sessions/rate_limiters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvi::sessions {
namespace {

// Whole seconds plus nanoseconds / 1e9; 0 when `now` is before `last`.
double seconds_since(MonotonicInstant last, MonotonicInstant now) {
  if (now <= last) {
    return 0.0;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = elapsed - whole;
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace

bool TokenBucket::try_take(MonotonicInstant now) {
  const double elapsed = seconds_since(last_, now);
  last_ = now;
  // The fraction is kept across refusals: from 0.0, a call after 5 s finds 0.5 and refuses, one 5
  // s later finds 1.0 and succeeds.
  tokens_ = std::min(tokens_ + elapsed * kRefillPerSecond, kCapacity);
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  return false;
}

ByteRateLimiter::ByteRateLimiter(std::uint64_t rate_limit_bps, std::uint64_t max_message_bytes, Now now)
    : rate_(static_cast<double>(std::max<std::uint64_t>(rate_limit_bps, 1))),
      capacity_(static_cast<double>(std::max({max_message_bytes, rate_limit_bps, std::uint64_t{1}}))),
      tokens_(capacity_),
      last_(now()),
      now_(std::move(now)) {}

std::chrono::nanoseconds ByteRateLimiter::delay_for(std::uint64_t n) {
  const MonotonicInstant now = now_();
  const double elapsed = seconds_since(last_, now);
  last_ = now;
  const double refilled = tokens_ + elapsed * rate_;
  tokens_ = std::isnan(refilled) ? capacity_ : std::min(capacity_, refilled);
  // With rate 1000 and a full 4000, charging 5000 leaves -1000, a pause of 1 s.
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0.0) {
    return std::chrono::nanoseconds::zero();
  }
  // A pause longer than the nanosecond clock can express (a charge of exabytes) is clamped
  // rather than overflowing into a negative, i.e. no, pause.
  const double nanos = std::round(-tokens_ / rate_ * 1e9);
  constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  // The negated test also clamps a NaN.
  if (!(nanos < static_cast<double>(kMax))) {
    return std::chrono::nanoseconds(kMax);
  }
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanos));
}

}  // namespace morvi::sessions
