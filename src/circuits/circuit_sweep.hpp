#pragma once
// The circuit steps of one state-sweep run: stale pending asks, blinded memberships,
// mutual and blinded pairs whose members are gone or moved, and legs that no row holds any
// more. Synchronous; row locks are only tried, a busy pair is left for the next run.

#include <cstddef>

#include "circuits/circuit_tables.hpp"
#include "circuits/client_directory.hpp"
#include "circuits/row_lock.hpp"

namespace morvi::circuits {

struct CircuitSweepCounts {
  std::size_t stale_asks = 0;
  std::size_t orphaned_pairs = 0;
};

// `live` is the set of registered connections taken at the start of the run. A connection
// missing from it is looked up in `clients` again before anything is removed or marked for
// its absence alone: it may have registered after the snapshot.
CircuitSweepCounts sweep_circuits(Instant now, const LiveSet& live, CircuitTables& tables, ClientDirectory& clients,
                                  const TryWithRowLock& try_with_row_lock);

}  // namespace morvi::circuits
