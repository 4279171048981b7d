#pragma once
// Test helper: the live tables a SignalingContext works on, with room for all a test sends.
// Fixtures derive from it so their context member can refer to the tables.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "circuits/knock_store.hpp"
#include "sessions/offline_queue.hpp"
#include "sessions/outbound_budget.hpp"
#include "signaling/signaling_context.hpp"

namespace morvi::signaling::testing {

// Files a message straight into a queue the way routing does: charged to both counts, no cap
// checked.
inline void store_as_routed(sessions::OfflineQueues& queues, std::atomic<std::uint64_t>& used,
                            const sessions::IdentityTag& t, sessions::OfflineItem item) {
  const auto cost = sessions::offline_cost(item);
  used += cost;
  queues.with_or_insert(t, [] { return sessions::OfflineQueue{}; }, [&](sessions::OfflineQueue& q) {
    q.bytes += cost;
    q.items.push_back(std::move(item));
  });
}

struct SignalingTables {
  sessions::ClientsMap clients;
  sessions::IdentityIndex identities;
  sessions::OfflineQueues queues{4};
  circuits::KnockStore knocks{16'777'216};
  std::atomic<std::uint64_t> used{0};
  std::shared_ptr<sessions::OutboundBudget> budget = std::make_shared<sessions::OutboundBudget>(1u << 30);

  OfflineTables offline_tables() { return OfflineTables{queues, knocks, used, 1u << 28, 1u << 24}; }
};

}  // namespace morvi::signaling::testing
