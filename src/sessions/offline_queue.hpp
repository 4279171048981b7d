#pragma once
// What the relay keeps for an identity that is not reachable: its offline queue of opaque
// items (relay payloads and sealed blobs, plus the knocks of circuit asks), keyed by the
// identity's IdentityTag. Messages are charged to the queue and to the relay-wide offline
// budget at their payload length plus a fixed overhead, from their store until they leave
// the relay: a delivered message only once its connection has written it (OfflineHold).
// Knocks are charged by the knock store.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.hpp"
#include "base/saturating.hpp"
#include "base/sharded_map.hpp"
#include "sessions/keyed_tags.hpp"
#include "sessions/offline_hold.hpp"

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

// An item a delivery has taken. It stays in its queue, counted by the caps, saved with the
// queue and subject to expiry, until it has been queued to the identity's connection or put
// back among the waiting items.
struct TakenItem {
  const void* delivery = nullptr;     // the delivery that took it
  bool sending = false;               // its send is under way
  std::shared_ptr<OfflineHold> hold;  // while a message is being sent: its place once queued
  OfflineItem item;
};

struct OfflineQueue {
  std::vector<OfflineItem> items;  // waiting, in arrival order, messages and knocks mixed
  std::uint64_t bytes = 0;         // sum of offline_cost over the messages in items and taken
  std::vector<TakenItem> taken;    // taken by deliveries, in queue order; in front of items
  // Messages a delivery has queued to the identity's connection that are still in the relay.
  std::shared_ptr<HeldMessages> held;
};

// What the caps count of one identity: the messages waiting or taken and those held.
struct OfflineCounts {
  std::size_t messages = 0;
  std::size_t steady = 0;  // messages of exactly kSteadySizeRecordBytes
  std::uint64_t bytes = 0;
};

inline OfflineCounts counted_messages(const OfflineQueue& queue) {
  OfflineCounts c;
  const auto add = [&c](const OfflineItem& item) {
    if (item.knock) return;
    ++c.messages;
    c.steady += item.payload.size() == kSteadySizeRecordBytes ? 1 : 0;
  };
  for (const OfflineItem& item : queue.items) add(item);
  for (const TakenItem& taken : queue.taken) add(taken.item);
  c.bytes = queue.bytes;
  if (queue.held) {
    c.messages += static_cast<std::size_t>(queue.held->messages.load(std::memory_order_acquire));
    c.steady += static_cast<std::size_t>(queue.held->steady.load(std::memory_order_acquire));
    const std::uint64_t held = queue.held->bytes.load(std::memory_order_acquire);
    c.bytes = saturating_add(c.bytes, held);
  }
  return c;
}

// Nothing waiting, taken or held: the entry may leave the map. Its held count only grows
// while a taken item is in it, so an entry found unused under its shard lock stays unused.
inline bool is_unused(const OfflineQueue& queue) {
  return queue.items.empty() && queue.taken.empty() && (!queue.held || queue.held->empty());
}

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

}  // namespace morvi::sessions
