#pragma once
// The writer of an established connection: the only code that writes to its socket once the
// WebSocket handshake is done. It sends what the connection's outbox holds, in order, as the
// transport takes it: everything queued since the last write goes out in one gathered write
// (plaintext) or as few TLS records as the bytes need, and each frame gives its budget holds
// back once wholly written.
//
// It runs on the connection's event loop and never waits: `flush` writes until the outbox is
// empty, the socket is full (the caller waits for the readiness the transport names and calls
// again) or the writer has ended. It ends after writing a Close and after a write error; a
// stall or a cancellation is the caller's to decide (end()).
//
// Also here: the stall check the caller runs at slice boundaries while the socket is full.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/transport.hpp"
#include "sessions/outbound_budget.hpp"
#include "sessions/outbox.hpp"
#include "sessions/ping_clock.hpp"
#include "sessions/rate_limiters.hpp"

namespace morvi::sessions {

// The writer's check interval: a quarter of the budget, at least 10 ms.
std::chrono::nanoseconds writer_slice(std::chrono::nanoseconds budget);

// The writer's stall check, looked at once per slice while a write waits for the socket: a
// write stalls once the socket has accepted no byte for a whole budget. A write that keeps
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

class ConnectionWriter {
 public:
  enum class State {
    Idle,     // nothing left to write
    More,     // the per-call byte limit was reached with frames still queued
    Blocked,  // the socket is full: wait for transport.write_wants(), then flush again
    Ended,    // a Close was written or a write failed; nothing is written any more
  };

  ConnectionWriter(Outbox& outbox, net::Transport& transport, PingClock& clock, BufferTracker& tracker)
      : outbox_(outbox), transport_(transport), clock_(clock), tracker_(tracker) {}

  // Writes at most about `max_bytes`. A failed write logs DEBUG "WebSocket send error: {}".
  State flush(std::size_t max_bytes);

  // Ends the writer (stall, cancellation, the connection's end); idempotent. Unless a Close
  // was written, one Close frame without status code is attempted once, when no frame is
  // half written: its outcome does not matter.
  void end();

  // The frames written that the offline store could take are kept until the client has
  // acknowledged them (Outbox::keep_sent), when the transport can tell what it has.
  void keep_sent();
  // Lets go of the kept frames the client has acknowledged: asked whenever a chunk of them
  // has been written.
  void release_acknowledged();
  // The connection is quiet: the outbox gives back what it need not keep, kept frames the
  // client has acknowledged included. True while kept frames still wait for the client.
  bool release_idle_memory();
  // The kept frames its client has not acknowledged in whole, each with where it ends in the
  // transport's wire_bytes(); nothing is kept afterwards.
  struct OnTheWay {
    std::vector<OutboundItem> frames;
    std::vector<std::uint64_t> wire_ends;
  };
  OnTheWay take_on_the_way();

  bool ended() const { return ended_; }
  bool close_written() const { return close_written_; }
  bool failed() const { return failed_; }

 private:
  Outbox& outbox_;
  net::Transport& transport_;
  PingClock& clock_;
  BufferTracker& tracker_;
  bool ended_ = false;
  bool close_written_ = false;
  bool failed_ = false;
  bool blocked_ = false;  // the last write would have blocked: TLS repeats its record first
};

}  // namespace morvi::sessions
