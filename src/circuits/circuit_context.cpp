/*
 * Turns the server configuration into circuit limits and builds a circuit context on top of a
 * server state. One heap object holds the state copy, the signaling context and the circuit
 * context. Callers receive a pointer to the last, which keeps the other two alive.
 */
#include "circuits/circuit_context.hpp"

#include <algorithm>

#include "config/pending_limits.hpp"
#include "signaling/server_signaling.hpp"
#include "state/server_state.hpp"

namespace morvi::circuits {

CircuitSettings circuit_settings(const config::ServerConfig& config) {
  CircuitSettings s;
  s.caps.max_circuits = config.max_circuits;
  s.caps.per_connection = config.max_circuits_per_connection;
  s.caps.per_source = per_source_pair_cap(config.max_circuits, config.max_circuits_per_source);
  s.circuit_window_limit = config.max_pending_per_connection;
  // The default follows the target cap up to 1024: 500 targets give 500, 5000 give 1024. A
  // configured value is used as it is.
  s.blind_window_limit = config.max_pending_blind_per_connection.value_or(
      std::min(config.max_pending_circuit_targets, kDefaultBlindWindowLimit));
  s.bucket = BucketSettings{config.blind_ask_burst, config.blind_ask_refill_per_sec};
  s.circuit_limits = circuit_ask_limits(config.max_pending_circuit_targets, config.max_pending_per_source,
                                        config.pending_identity_reserve_percent);
  const config::PendingLimits pending = config::derive_pending_limits(config);
  s.blind_limits = FairShareLimits{pending.total, pending.blind_per_source, pending.unreserved};
  return s;
}

namespace {

// The state copy first: the contexts refer into its tables.
struct StateBoundCircuits {
  explicit StateBoundCircuits(const state::ServerState& copy)
      : state(copy),
        signaling(signaling::signaling_context_for(state)),
        context(*signaling, *state.circuits, circuit_settings(*state.config)) {}

  state::ServerState state;
  std::shared_ptr<signaling::SignalingContext> signaling;
  CircuitContext context;
};

}  // namespace

std::shared_ptr<CircuitContext> circuit_context_for(const state::ServerState& state) {
  auto bound = std::make_shared<StateBoundCircuits>(state);
  // The owner link is weak because the context lives inside this object; a shared one would keep
  // the object alive for good.
  bound->context.owner = bound;
  // Points at the context but shares ownership of the whole object.
  return std::shared_ptr<CircuitContext>(bound, &bound->context);
}

}  // namespace morvi::circuits
