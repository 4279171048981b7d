#pragma once
// The two tasks that run beside a registered connection's read loop: the writer, the only
// code that writes to the socket after the handshake, and the keepalive task.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation_token.hpp"
#include "sessions/byte_stream.hpp"
#include "sessions/client_handle.hpp"
#include "sessions/outbound_queue.hpp"
#include "sessions/ping_clock.hpp"
#include "sessions/session_context.hpp"

namespace morvi::sessions {

struct WriterOutcome {
  OutboundReceiver receiver;
  // The relay packets and control messages of the write that failed, stalled or was
  // cancelled and that the socket had not taken whole, in queue order.
  std::vector<OutboundItem> unsent;
};

// The writer's check interval: a quarter of the budget, at least 10 ms.
std::chrono::nanoseconds writer_slice(std::chrono::nanoseconds budget);

// The writer's stall check, looked at once per slice while a write is in flight: a write
// stalls once the socket has accepted no byte for a whole budget. A write that keeps
// accepting some bytes never stalls, however long it takes.
class StallCheck {
 public:
  StallCheck(std::chrono::nanoseconds budget, std::uint64_t bytes_written, MonotonicInstant now)
      : budget_(budget), last_count_(bytes_written), last_progress_(now) {}
  // At a slice boundary, with the clock's byte count and the time then: true when stalled.
  bool stalled(std::uint64_t bytes_written, MonotonicInstant now);

 private:
  std::chrono::nanoseconds budget_;
  std::uint64_t last_count_;
  MonotonicInstant last_progress_;
};

// A Binary message whose first byte is 0x04 and which decodes to a keepalive Ping.
bool is_keepalive_ping(const WsMessage& message);

// Drains the queue onto the stream until the queue closes, the connection is cancelled, a
// Close was written, a write fails, or the peer accepts no byte for a whole `budget`.
// Always cancels the connection and writes a Close (within 1 s) unless one was written.
boost::asio::awaitable<WriterOutcome> run_writer(std::shared_ptr<ByteStream> sink, OutboundReceiver receiver,
                                                 std::chrono::nanoseconds budget, CancellationToken cancel,
                                                 std::shared_ptr<BufferTracker> tracker,
                                                 std::shared_ptr<PingClock> ping_clock);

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

// Queues a keepalive Ping every interval while none is outstanding, and cancels the
// connection when a written Ping stays unanswered longer than `answer_limit` or a Ping
// cannot be queued. Ends on cancellation or when the client is gone.
boost::asio::awaitable<void> run_keepalive(std::chrono::nanoseconds answer_limit,
                                           std::optional<std::chrono::milliseconds> interval, CancellationToken cancel,
                                           std::shared_ptr<SessionTables> tables, std::shared_ptr<PingClock> ping_clock,
                                           ClientId client_id);

}  // namespace morvi::sessions
