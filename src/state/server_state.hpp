#pragma once
// ServerState: the bundle of shared handles every task of a running server holds. It is a
// value: copying it (ServerState is copied into every spawned task) copies three durations
// and the plaintext binding and shares every table, so the tables live as long as any task
// holds a copy. Built once by app::build_server_state; the tables are never replaced.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "circuits/circuit_tables.hpp"
#include "circuits/knock_store.hpp"
#include "config/server_config.hpp"
#include "identity/relay_identity.hpp"
#include "sessions/identity_index.hpp"
#include "sessions/offline_queue.hpp"
#include "sessions/session_context.hpp"

namespace morvi::net {
class BlockingPool;
}

namespace morvi::state {

// Relay-wide accounting of the offline queues: `used` bytes against the two caps.
struct OfflineBudget {
  std::atomic<std::uint64_t> used{0};
  std::uint64_t max_total = 0;          // offline_queue_max_total_bytes
  std::uint64_t max_per_recipient = 0;  // offline_queue_max_bytes_per_recipient
};

// The ConnectionBinding of a connection: TLS exporter output, or the plaintext-mode value.
using ConnectionBinding = ByteArray<32>;

struct ServerState {
  std::chrono::seconds writer_timeout{30};     // a writer's budget for one queued message
  std::chrono::seconds keepalive_timeout{60};  // how long a keepalive ping may go unanswered
  std::optional<std::chrono::seconds> keepalive_interval;  // unset: 25 s plus 0-10 s jitter

  std::shared_ptr<const config::ServerConfig> config;

  // The session layer's tables: the clients map (ClientId -> ClientHandle) and the
  // relay-wide outbound and buffer budgets.
  std::shared_ptr<sessions::SessionTables> sessions;

  // The signaling layer's tables: which connection speaks for each identity, the offline
  // queues and the knock store.
  std::shared_ptr<sessions::IdentityIndex> identities;
  std::shared_ptr<sessions::OfflineQueues> offline;
  std::shared_ptr<circuits::KnockStore> knocks;

  // The circuit layer's tables: circuits (CircuitId -> CircuitLeg), pairs, blind_pairs,
  // blind_memberships, the pending asks (FairShare) and the pair shares.
  std::shared_ptr<circuits::CircuitTables> circuits;

  std::shared_ptr<OfflineBudget> offline_budget;
  std::shared_ptr<const identity::RelayIdentity> relay_identity;
  // Present exactly in plaintext mode (--no-tls).
  std::optional<ConnectionBinding> no_tls_binding;
  // The runtime's pool for blocking calls; it lives to the end of the process.
  net::BlockingPool* blocking_pool = nullptr;
};

}  // namespace morvi::state
