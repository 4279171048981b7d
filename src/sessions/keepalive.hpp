#pragma once
// The keepalive cycle of a connection: at jittered intervals a binary keepalive Ping goes into
// the connection's queue, and a Ping that has been written to the socket and stays unanswered
// longer than the answer limit ends the connection. The connection's watchdog runs one cycle
// per interval; these are its decisions.

#include <chrono>
#include <optional>

#include "sessions/ping_clock.hpp"
#include "sessions/rate_limiters.hpp"

namespace morvi::sessions {

// The keepalive interval: `fixed` when set, else 25 s plus a uniform 0-10 s in whole ms.
std::chrono::milliseconds keepalive_interval(std::optional<std::chrono::milliseconds> fixed);

// The jittered interval for u in [0, 1): 25 s + round(u * 10 s) in whole ms, halves away
// from zero.
std::chrono::milliseconds keepalive_interval_for(double u);

enum class KeepaliveStep {
  QueuePing,  // no Ping outstanding
  Wait,       // the outstanding Ping is not written yet, or still within the answer limit
  TimedOut,   // written longer than the answer limit ago and unanswered
};

// What one keepalive cycle does at `now`, given when the outstanding Ping was queued (none
// when no Ping is outstanding) and the writer's record of Ping writes. The answer limit
// runs from the write, never from the queueing.
KeepaliveStep keepalive_step(const PingClock& clock, std::optional<MonotonicInstant> ping_sent_at,
                             MonotonicInstant now, std::chrono::nanoseconds answer_limit);

}  // namespace morvi::sessions
