/*
 * Binds the circuit functions to the session's teardown, sweep and frame dispatch callbacks, each
 * lambda holding its own shared pointer to the context so that a stored callback keeps it alive.
 */
#include "circuits/circuit_hooks.hpp"

#include "circuits/circuit_sweep.hpp"
#include "circuits/control_handler.hpp"
#include "circuits/relay_routing.hpp"

namespace morvi::circuits {

signaling::TeardownHooks circuit_teardown_hooks(std::shared_ptr<CircuitContext> ctx) {
  signaling::TeardownHooks hooks;
  hooks.release_pending_asks = [ctx](const ClientId& client, std::chrono::steady_clock::time_point) {
    release_pending_asks(*ctx, client);
  };
  hooks.release_circuits = [ctx](const ClientId& client, sessions::ClientHandle& removed,
                                 std::chrono::steady_clock::time_point now) {
    // The circuits come from the removed handle passed in, not from looking the client up in the
    // map again.
    release_circuits(*ctx, client, removed.circuits, now);
  };
  return hooks;
}

signaling::CircuitSweepHooks circuit_sweep_hooks(std::shared_ptr<CircuitContext> ctx) {
  signaling::CircuitSweepHooks hooks;
  hooks.trim_ask_windows = [ctx](signaling::SweepInstant now) {
    (void)ctx->clients.retain([&](const ClientId&, sessions::ClientHandle& h) {
      h.circuits.asks.trim(now);
      // Returning true keeps the client; retain serves here only to visit them all.
      return true;
    });
  };
  hooks.sweep_circuits = [ctx](signaling::SweepInstant now, const LiveSet& live) {
    return sweep_circuits(now, live, ctx->tables, ctx->directory, ctx->row_locks);
  };
  return hooks;
}

void add_circuit_handlers(sessions::SessionHandlers& handlers, std::shared_ptr<CircuitContext> ctx) {
  handlers.relay = [ctx](ClientId client, protocol::RelayPacket packet) {
    // The callee gets the context without the shared pointer, so a copy of the handler must
    // outlive any returned work that still uses it.
    return route_relay_packet(*ctx, client, std::move(packet));
  };
  handlers.relay_now = [ctx](const ClientId& client, ByteView message, sessions::Outbox& sender_outbox) {
    return route_relay_packet_now(*ctx, client, message, sender_outbox);
  };
  handlers.control = [ctx](ClientId client, protocol::ControlMessage message) {
    return handle_control_message(*ctx, client, std::move(message));
  };
}

}  // namespace morvi::circuits
