#include "signaling/state_sweep.hpp"

namespace morvi::signaling {

void sweep_state(SweepInstant now, std::uint64_t now_unix, const LiveSet& live, OfflineTables& offline,
                 std::uint64_t ttl_secs, const CircuitSweepHooks& hooks) {
  if (hooks.trim_ask_windows) hooks.trim_ask_windows(now);
  expire_offline_items(offline, now_unix, ttl_secs);
  offline.knocks.purge_quota_windows(now);
  const std::size_t stale_asks = hooks.drop_stale_asks ? hooks.drop_stale_asks(now, live) : 0;
  if (hooks.prune_blind_memberships) hooks.prune_blind_memberships();
  std::size_t orphaned = hooks.sweep_pairs ? hooks.sweep_pairs(now, live) : 0;
  orphaned += hooks.sweep_blind_pairs ? hooks.sweep_blind_pairs(now, live) : 0;
  if (stale_asks + orphaned > 0) {
    MORVI_LOG_DEBUG(log_target::kSignaling, "Swept {} stale asks and {} orphaned pairs", stale_asks, orphaned);
  }
}

}  // namespace morvi::signaling
