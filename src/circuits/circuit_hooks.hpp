#pragma once
// The circuit layer's parts of the session's life: the relay and control handlers of frame
// dispatch, its share of a closed connection's teardown, and its steps of the state sweep.

#include <chrono>
#include <memory>

#include "circuits/circuit_context.hpp"
#include "circuits/connection_teardown.hpp"
#include "sessions/session_context.hpp"
#include "signaling/signaling_context.hpp"
#include "signaling/state_sweep.hpp"

namespace morvi::circuits {

// The handlers keep `ctx` alive as long as any copy of them.
signaling::TeardownHooks circuit_teardown_hooks(std::shared_ptr<CircuitContext> ctx);
signaling::CircuitSweepHooks circuit_sweep_hooks(std::shared_ptr<CircuitContext> ctx);
// Fills handlers.relay and handlers.control.
void add_circuit_handlers(sessions::SessionHandlers& handlers, std::shared_ptr<CircuitContext> ctx);

}  // namespace morvi::circuits
