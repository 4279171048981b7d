#pragma once
// What the circuit handlers (control messages, relay routing, the teardown and sweep hooks)
// work on: the shared tables they reach and the limits read from the configuration. The
// application builds one from a ServerState (circuit_context_for, which keeps a copy of the
// state alive); tests build their own over their own tables.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "circuits/circuit_admission.hpp"
#include "circuits/circuit_tables.hpp"
#include "circuits/fair_share.hpp"
#include "circuits/knock_delivery.hpp"
#include "circuits/row_lock.hpp"
#include "circuits/session_directory.hpp"
#include "config/server_config.hpp"
#include "signaling/signaling_context.hpp"

namespace morvi::state {
struct ServerState;
}

namespace morvi::circuits {

inline constexpr std::uint64_t kDefaultBlindWindowLimit = 1024;
inline constexpr std::chrono::seconds kForwardBudgetWait{5};

struct CircuitSettings {
  CircuitCaps caps;
  std::uint64_t circuit_window_limit = 32;  // max_pending_per_connection
  std::uint64_t blind_window_limit = 1024;  // max_pending_blind_per_connection, else min(targets, 1024)
  BucketSettings bucket{64, 8};             // blind_ask_burst, blind_ask_refill_per_sec
  FairShareLimits circuit_limits;           // class 0
  FairShareLimits blind_limits;             // class 1, from the pending limits
  // How long a forward waits for room in the receiver's budgets before the packet is stored.
  std::chrono::milliseconds forward_budget_wait{kForwardBudgetWait};
};


CircuitSettings circuit_settings(const config::ServerConfig& config);

struct CircuitContext {
  CircuitContext(signaling::SignalingContext& signaling_context, CircuitTables& circuit_tables,
                 CircuitSettings limits)
      : signaling(signaling_context),
        clients(signaling_context.clients),
        identities(signaling_context.identities),
        tables(circuit_tables),
        knocks{signaling_context.clients, signaling_context.identities, signaling_context.offline.queues,
               signaling_context.offline.knocks},
        settings(limits),
        directory(signaling_context.clients, signaling_context.identities) {}

  // Offline store, offline delivery and the identity index.
  signaling::SignalingContext& signaling;
  sessions::ClientsMap& clients;
  sessions::IdentityIndex& identities;
  CircuitTables& tables;
  KnockTables knocks;
  CircuitSettings settings;
  SessionDirectory directory;
  TryWithRowLock row_locks = process_row_locks();
  // Owns what the references above name; a spawned delivery task keeps it while it runs.
  // Empty in tests whose fixture outlives every task.
  std::weak_ptr<void> owner;
};

// A context over the state's tables that keeps its own copy of the state alive.
std::shared_ptr<CircuitContext> circuit_context_for(const state::ServerState& state);

}  // namespace morvi::circuits
