#pragma once
// The circuit layer's parts of the session's life: the relay and control handlers of frame
// dispatch, its share of a closed connection's teardown, and its steps of the state sweep.

#include <chrono>
#include <memory>
#include <optional>

#include "circuits/circuit_context.hpp"
#include "sessions/session_context.hpp"
#include "signaling/signaling_context.hpp"
#include "signaling/state_sweep.hpp"

namespace morvi::circuits {

// Removes every pending ask the connection made and forgets its accounting.
void release_pending_asks(CircuitContext& ctx, const ClientId& client);

// For each side the closed connection held: stamps its mutual row's pending_since (when
// empty) or its blinded row's waiting_since. A blinded pair in which the connection holds a
// slot is ended at once (its lock only tried) when the connection had no identity or its
// identity is already held by another connection that has made its first ask; otherwise an
// identified connection leaves the side in blind_memberships for its next first ask.
void release_circuits(CircuitContext& ctx, const ClientId& client, const ConnectionCircuits& removed,
                      const std::optional<sessions::IdentityKey>& identity, Instant now);

// The handlers keep `ctx` alive as long as any copy of them.
signaling::TeardownHooks circuit_teardown_hooks(std::shared_ptr<CircuitContext> ctx);
signaling::CircuitSweepHooks circuit_sweep_hooks(std::shared_ptr<CircuitContext> ctx);
// Fills handlers.relay and handlers.control.
void add_circuit_handlers(sessions::SessionHandlers& handlers, std::shared_ptr<CircuitContext> ctx);

}  // namespace morvi::circuits
