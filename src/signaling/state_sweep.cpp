/*
 * Runs one sweep over the offline store and, through optional hooks, the circuit tables. The
 * caller supplies both clocks: steady time for windows and circuits, unix time for the age of
 * stored items.
 */
#include "signaling/state_sweep.hpp"

namespace morvi::signaling {

void sweep_state(SweepInstant now, std::uint64_t now_unix, const LiveSet& live, OfflineTables& offline,
                 std::uint64_t ttl_secs, const CircuitSweepHooks& hooks) {
  // Calling an empty std::function throws, so each hook is tested before use.
  if (hooks.trim_ask_windows) hooks.trim_ask_windows(now);
  expire_offline_items(offline, now_unix, ttl_secs);
  offline.knocks.purge_quota_windows(now);
  const circuits::CircuitSweepCounts counts = hooks.sweep_circuits ? hooks.sweep_circuits(now, live)
                                                                    : circuits::CircuitSweepCounts{};
  const std::size_t stale_asks = counts.stale_asks;
  const std::size_t orphaned = counts.orphaned_pairs;
  if (stale_asks + orphaned > 0) {
    MORVI_LOG_DEBUG(log_target::kSignaling, "Swept {} stale asks and {} orphaned pairs", stale_asks, orphaned);
  }
}

}  // namespace morvi::signaling
