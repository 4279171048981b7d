#pragma once
// The periodic state sweep: once a minute it closes clients silent for too long, then
// expires old offline items and knocks, purges old knock-quota windows and lets the circuit
// tables drop what went stale. A failure (panic) inside one run is counted and logged, and
// the next run happens as usual.
//
// The steps on the circuit tables (ask windows, pending asks, blinded memberships, pairs and
// blinded pairs) belong to the circuits layer and reach the sweep as hooks, so this file knows
// none of their types; an unset hook is skipped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/log.hpp"
#include "circuits/circuit_sweep.hpp"
#include "metrics/metrics.hpp"
#include "signaling/offline_store.hpp"

namespace morvi::signaling {

using SweepInstant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kSweepPeriod{60};
inline constexpr std::string_view kSweepTaskName = "state sweep";
// Slack on top of connection_timeout_secs before the sweep closes a silent client (the
// session's own idle time-out normally fires first).
inline constexpr std::chrono::seconds kSweepIdleSlack{30};

// Every ClientId registered when a run starts; later steps of the run ask it whether a
// connection is alive.
using circuits::LiveSet;

// Whether a connection whose last message arrived at last_activity is idle at now: strictly
// more than idle_limit ago (a last_activity later than now counts as no time).
inline bool is_idle(SweepInstant now, SweepInstant last_activity, std::chrono::nanoseconds idle_limit) {
  return now > last_activity && now - last_activity > idle_limit;
}

struct CircuitSweepHooks {
  // Trims every connection's window of recent blinded asks.
  std::function<void(SweepInstant)> trim_ask_windows;
  // Stale pending asks, blinded memberships, mutual and blinded pairs; returns what went.
  std::function<circuits::CircuitSweepCounts(SweepInstant, const LiveSet&)> sweep_circuits;
};

// One run over the tables, in order: ask windows; offline expiry (now_unix against ttl_secs,
// knocks capped at 259200 s); knock-quota windows; the circuit tables; then DEBUG "Swept {}
// stale asks and {} orphaned pairs" when anything went.
void sweep_state(SweepInstant now, std::uint64_t now_unix, const LiveSet& live, OfflineTables& offline,
                 std::uint64_t ttl_secs, const CircuitSweepHooks& hooks);

// Runs one body of a background task. A panic (any exception) is counted as "task_panic",
// logged at ERROR with the task's name (never the panic's message) and swallowed, so the task
// runs again at its next tick. Returns whether the body completed.
template <class Body>
bool run_guarded(std::string_view task_name, Body&& body) {
  try {
    body();
    return true;
  } catch (...) {
    metrics::record_rejection("task_panic");
    MORVI_LOG_ERROR(log_target::kSignaling, "Background task '{}' panicked; it runs again next round", task_name);
    return false;
  }
}

}  // namespace morvi::signaling
