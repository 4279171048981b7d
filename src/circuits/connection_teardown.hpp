#pragma once
// The circuit layer's share of a closed connection's teardown: the pending asks it made and
// the sides of pairs it held. It runs in one synchronous pass, possibly inside a guard's
// destructor, so it never waits: it takes short map locks only and merely tries a blinded
// pair's lock. Each step re-checks what a concurrent ask, resume or sweep may have changed.

#include <vector>

#include "circuits/circuit_context.hpp"
#include "circuits/connection_circuits.hpp"

namespace morvi::circuits {

// A pending ask as it was when teardown collected it.
struct MadeAsk {
  AskKey key;
  Instant asked_at{};
  ClientId client{};
};

// Every pending ask whose asking connection is `client`.
std::vector<MadeAsk> pending_asks_of(const FairShare& pending, const ClientId& client);

// Removes each collected ask that is still the same ask (same asked-at instant and asking
// connection) and forgets its accounting; an ask filed again meanwhile stays.
void release_unchanged_asks(FairShare& pending, const std::vector<MadeAsk>& made);

// Both steps for the closed connection.
void release_pending_asks(CircuitContext& ctx, const ClientId& client);

// For each side the closed connection still owns:
// - mutual pair: with the peer connected nothing changes (the peer keeps the pair and this
//   member may resume it); otherwise the row's pending_since is stamped once.
// - blinded pair: the row's waiting_since is stamped once; when the peer is gone or this
//   member is already back on a resumed connection, the pair is ended if its lock is free
//   and a slot still names this connection; otherwise the side is left in
//   blind_memberships for the identity's next first ask.
void release_circuits(CircuitContext& ctx, const ClientId& client, const ConnectionCircuits& removed, Instant now);

}  // namespace morvi::circuits
