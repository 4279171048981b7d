#pragma once
// The "state sweep" background task: every 60 s (first run at once) it closes clients idle
// longer than the limit and runs sweep_state over the tables, each run inside the panic guard.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "signaling/signaling_context.hpp"
#include "signaling/state_sweep.hpp"

namespace morvi::signaling {

// Every ClientId registered now.
LiveSet live_clients(const sessions::ClientsMap& clients);

// Cancels every connection silent for more than idle_limit at now, logging DEBUG "Closing idle
// client {}" with its log tag; the connection leaves the tables through its own teardown.
// Returns how many were cancelled.
std::size_t close_idle_clients(sessions::ClientsMap& clients, SweepInstant now, std::chrono::nanoseconds idle_limit);

// One tick's body: idle close, then sweep_state with the same now (and the wall clock's Unix
// seconds for offline expiry).
void run_sweep_tick(SignalingContext& ctx, const CircuitSweepHooks& hooks, std::chrono::nanoseconds idle_limit,
                    SweepInstant now, std::uint64_t now_unix);

// Runs until the process ends. `keep_alive` owns whatever ctx refers to (the ServerState copy).
// idle_limit is connection_timeout_secs plus 30 s.
boost::asio::awaitable<void> state_sweep_task(std::shared_ptr<void> keep_alive, SignalingContext& ctx,
                                              CircuitSweepHooks hooks, std::chrono::nanoseconds idle_limit);

}  // namespace morvi::signaling
