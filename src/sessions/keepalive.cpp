#include "sessions/keepalive.hpp"

#include <cmath>
#include <cstdint>
#include <random>

namespace morvi::sessions {

namespace {

constexpr std::chrono::milliseconds kKeepaliveBase{25'000};
constexpr std::uint64_t kKeepaliveJitterMs = 10'000;

}  // namespace

std::chrono::milliseconds keepalive_interval(std::optional<std::chrono::milliseconds> fixed) {
  if (fixed) return *fixed;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return keepalive_interval_for(static_cast<double>(rng() >> 11) * 0x1.0p-53);
}

std::chrono::milliseconds keepalive_interval_for(double u) {
  const auto jitter = static_cast<std::int64_t>(std::llround(u * static_cast<double>(kKeepaliveJitterMs)));
  return kKeepaliveBase + std::chrono::milliseconds(jitter);
}

KeepaliveStep keepalive_step(const PingClock& clock, std::optional<MonotonicInstant> ping_sent_at,
                             MonotonicInstant now, std::chrono::nanoseconds answer_limit) {
  if (!ping_sent_at) return KeepaliveStep::QueuePing;
  const auto written = clock.last_ping_written();
  // Compared in the clock's whole milliseconds: a Ping written within the millisecond it
  // was queued would otherwise look older than itself and never time out.
  if (!written || *written < clock.base + clock.ms_since_base(*ping_sent_at)) {
    return KeepaliveStep::Wait;  // this Ping is not on the wire yet
  }
  return now - *written > answer_limit ? KeepaliveStep::TimedOut : KeepaliveStep::Wait;
}

}  // namespace morvi::sessions
