#pragma once
// The traffic of one pair once it stands: per member a reader loop and a writer loop on the
// member's own thread. Each direction keeps at most `window` packets in flight (sent by one
// member, not yet delivered to the other); the receiving member's reader wakes the sender when
// the window opens again.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "latency_histogram.hpp"
#include "morvi_handshake.hpp"
#include "options.hpp"
#include "ws_connection.hpp"

namespace relay_load {

// Set by the main thread, read by every loop.
struct RunControl {
  explicit RunControl(const Options& o) : options(o) {}
  const Options& options;
  std::atomic<bool> sending{false};
  // Deliveries inside [window_start_ns, window_end_ns) are measured (steady-clock ns).
  std::atomic<std::uint64_t> window_start_ns{~std::uint64_t{0}};
  std::atomic<std::uint64_t> window_end_ns{0};
  // With --rate: when the paced sending began.
  std::atomic<std::uint64_t> rate_origin_ns{0};
};

// What one client thread measured; written by that thread only.
struct ThreadStats {
  LatencyHistogram latency;
  std::atomic<std::uint64_t> window_delivered{0};
  std::atomic<std::uint64_t> window_bytes{0};
};

struct Direction {
  std::atomic<std::uint64_t> sent{0};       // by the sender's thread
  std::atomic<std::uint64_t> acked{0};      // by the sender's thread (acks come back to it)
  std::atomic<std::uint64_t> delivered{0};  // by the receiver's thread
  std::atomic<std::uint64_t> out_of_order{0};
  std::atomic<bool> sender_waiting{false};
  std::uint64_t next_sequence = 0;  // receiver's thread only
};

struct Member {
  std::unique_ptr<WsConnection> ws;
  std::size_t thread = 0;
  ThreadStats* stats = nullptr;  // of `thread`
  std::optional<Leg> leg;        // morvi mode
};

struct Pair {
  std::size_t index = 0;
  Member a, b;
  Direction a_to_b, b_to_a;
  std::atomic<std::uint64_t> errors{0};  // Error and CircuitClosed control messages received
  std::atomic<std::uint64_t> dropped{0};  // members whose connection ended before they left
  std::atomic<int> running{0};           // loops not yet ended
  std::atomic<bool> standing{false};
};

// Spawns the reader and writer loops of both members on their threads' executors.
void start_pair_loops(Pair& pair, RunControl& control);

// Steady-clock nanoseconds, the clock of the send times in the payload.
std::uint64_t now_ns();

}  // namespace relay_load
