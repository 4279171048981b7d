#pragma once
// The removal of an ended connection from the shared state, in one synchronous pass that
// never waits: its identity-index entry (only while it still names this connection), its
// record, then the circuit layer's part (pending asks, circuits), then the gauges. Armed
// once per connection: only the first call does anything.

#include <atomic>

#include "sessions/keyed_tags.hpp"
#include "signaling/signaling_context.hpp"

namespace morvi::signaling {

// The once-only switch of a connection's teardown, shared by the session's close path and
// the connection guard.
class TeardownSwitch {
 public:
  // True for exactly one caller: the one that disarms it.
  bool disarm() { return armed_.exchange(false, std::memory_order_acq_rel); }
  bool armed() const { return armed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> armed_{true};
};

void teardown_connection(SignalingContext& ctx, TeardownSwitch& armed, const ClientId& client);

// The teardown's work itself, for a caller that keeps its own once-only flag (the session's
// connection guard).
void remove_connection(SignalingContext& ctx, const ClientId& client);

}  // namespace morvi::signaling
