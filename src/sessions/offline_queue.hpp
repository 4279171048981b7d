#pragma once
// What the relay keeps for an identity that is not reachable: its offline queue of opaque
// items (relay payloads and sealed blobs, plus the knocks of circuit asks), keyed by the
// identity's IdentityTag. Messages are charged to the queue and to the relay-wide offline
// budget at their payload length plus a fixed overhead; knocks are charged by the knock store.

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/bytes.hpp"
#include "base/sharded_map.hpp"
#include "sessions/keyed_tags.hpp"

namespace morvi::sessions {

// Fixed bookkeeping cost added to every stored message's payload length.
inline constexpr std::uint64_t kOfflineItemOverhead = 64;
// At most this many messages (knocks not counted) wait in one identity's queue.
inline constexpr std::size_t kMaxOfflineMessages = 1000;
// Messages of exactly this size are the steady-size records of padded clients; the first
// kSteadySizeSubcap of them in a queue form a sub-cap that is measured, not enforced.
inline constexpr std::size_t kSteadySizeRecordBytes = 1226;
inline constexpr std::size_t kSteadySizeSubcap = 500;

struct OfflineItem {
  Bytes payload;
  std::uint64_t time = 0;  // Unix seconds of the first store; expiry counts from here
  std::uint64_t id = 0;    // the knock store's knock id for a knock, else 0
  bool knock = false;

  bool operator==(const OfflineItem&) const = default;
};

// The cost of a stored message in the queue's and the relay-wide byte counts.
inline std::uint64_t offline_cost(const OfflineItem& item) {
  return item.knock ? 0 : static_cast<std::uint64_t>(item.payload.size()) + kOfflineItemOverhead;
}

struct OfflineQueue {
  std::vector<OfflineItem> items;  // arrival order, messages and knocks mixed
  std::uint64_t bytes = 0;         // sum of offline_cost over the messages
};

using OfflineQueues = ShardedMap<IdentityTag, OfflineQueue>;

// Lowers `used` by n, never below 0, in one compare-and-swap loop.
inline void release_offline_bytes(std::atomic<std::uint64_t>& used, std::uint64_t n) {
  std::uint64_t current = used.load(std::memory_order_relaxed);
  while (!used.compare_exchange_weak(current, current > n ? current - n : 0, std::memory_order_acq_rel)) {
  }
}

// Adds n to `used` when the sum stays within `cap` and does not overflow; false (nothing
// added) otherwise. One compare-and-swap loop, so concurrent filers never overshoot.
inline bool try_charge_offline_bytes(std::atomic<std::uint64_t>& used, std::uint64_t n, std::uint64_t cap) {
  std::uint64_t current = used.load(std::memory_order_relaxed);
  for (;;) {
    if (current > UINT64_MAX - n || current + n > cap) {
      return false;
    }
    if (used.compare_exchange_weak(current, current + n, std::memory_order_acq_rel)) {
      return true;
    }
  }
}

// Adds n to `used` without a cap (re-filing bytes that were charged before), saturating.
inline void restore_offline_bytes(std::atomic<std::uint64_t>& used, std::uint64_t n) {
  std::uint64_t current = used.load(std::memory_order_relaxed);
  while (!used.compare_exchange_weak(current, current > UINT64_MAX - n ? UINT64_MAX : current + n,
                                     std::memory_order_acq_rel)) {
  }
}

}  // namespace morvi::sessions
