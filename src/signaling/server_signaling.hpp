#pragma once
// The signaling layer's view of the running server: a SignalingContext over a ServerState's
// tables, which keeps its own copy of the state (and so the tables) alive.

#include <memory>

#include "signaling/signaling_context.hpp"
#include "state/server_state.hpp"

namespace morvi::signaling {

std::shared_ptr<SignalingContext> signaling_context_for(const state::ServerState& state);

// The offline store's tables of a ServerState, with owners that keep them alive.
OfflineTables offline_tables_for(const state::ServerState& state);

}  // namespace morvi::signaling
