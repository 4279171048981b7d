#pragma once
// The circuit layer's shared tables, created empty at start-up and shared by every task.
//
// Lock rules (every lock below is short and synchronous unless it says otherwise):
// - The per-key async locks (identity, pair, blind) are the only locks held across an
//   await. They come first. The only waiting nesting is an identity lock, then blind
//   locks; a holder of a pair or blind lock takes a second row's lock only by trying
//   (try_lock_row), never by waiting.
// - Then the FairShare mutex, then at most one shard of `pending.asks()`.
// - PairShares' mutex is taken alone: never while a shard of another table is held.
// - Every other map is touched one shard at a time, for a single lookup or change, and a
//   callback run under a shard never reaches another table. Nothing here is held across
//   an await or a send.

#include <unordered_set>
#include <vector>

#include "base/byte_array_hash.hpp"
#include "base/sharded_map.hpp"
#include "circuits/circuit_model.hpp"
#include "circuits/fair_share.hpp"
#include "circuits/pair_shares.hpp"

namespace morvi::circuits {

struct CircuitTables {
  ShardedMap<CircuitId, CircuitLeg, ByteArrayHash> circuits;
  ShardedMap<PairTag, PairRow> pairs;
  ShardedMap<BlindTag, BlindRow> blind_pairs;
  // An identity's own sides of blinded pairs that its closed connection left behind.
  ShardedMap<IdentityTag, std::vector<CircuitId>> blind_memberships;
  FairShare pending;
  PairShares pair_shares;
};

// The set of registered connections a sweep run starts with.
using LiveSet = std::unordered_set<ClientId, ByteArrayHash>;

}  // namespace morvi::circuits
