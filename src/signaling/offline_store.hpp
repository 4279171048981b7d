#pragma once
// The synchronous work on the offline store shared by salvage, offline delivery and the
// sweep: filing salvaged items under the caps, taking an identity's queue out for delivery,
// putting back what could not be delivered, and expiring old items. Each function takes the
// tables it works on, so it can run against a ServerState or a test's own tables.

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "circuits/knock_store.hpp"
#include "protocol/ws_message.hpp"
#include "sessions/keyed_tags.hpp"
#include "sessions/offline_queue.hpp"

namespace morvi::signaling {

using sessions::IdentityTag;
using sessions::OfflineItem;

// A knock is a sealed delivery of exactly this size whose first byte is kKnockMarker.
inline constexpr std::size_t kKnockBytes = 5120;
inline constexpr std::uint8_t kKnockMarker = 3;

struct OfflineTables {
  sessions::OfflineQueues& queues;
  circuits::KnockStore& knocks;
  std::atomic<std::uint64_t>& used;  // relay-wide bytes of all queues' messages
  std::uint64_t max_total = 0;          // offline_queue_max_total_bytes
  std::uint64_t max_per_recipient = 0;  // offline_queue_max_bytes_per_recipient
};

// What one delivery took out of an identity's queue: its items in queue order and the
// queue's byte count.
struct PendingDelivery {
  std::vector<OfflineItem> items;
  std::uint64_t bytes = 0;
};

// The offline item a queued outbound message becomes when its connection closed unsent: a
// relay packet keeps its payload, a sealed delivery its sealed bytes (a knock when it has the
// knock's size and marker); anything else (signaling, keepalives, other control messages,
// undecodable bytes) gives none. The time is origin_time when the message was itself a
// stored item, else now.
std::optional<OfflineItem> salvageable_item(const protocol::WsMessage& message, std::optional<std::uint64_t> origin_time,
                                            std::uint64_t now);

// Files salvaged items for `tag`: knocks into the knock store (no sender, SALVAGED_SOURCE,
// their own time), messages in front of the queue's items under the caps: 1000 messages,
// the per-recipient and relay-wide byte caps (each refusal counts "queue_overflow"). Returns
// the number of messages refused. The caller holds the identity's lock.
std::size_t requeue_salvaged_messages(const IdentityTag& tag, std::vector<OfflineItem> items, OfflineTables& tables);

// Takes the identity's whole queue out (and its knocks out of the knock store's accounting),
// releasing its bytes from the relay-wide count; none when nothing is stored. The caller
// holds the identity's lock.
std::optional<PendingDelivery> find_pending_for_identity(OfflineTables& tables, const IdentityTag& tag);

// Puts items a delivery could not send back in front of the identity's queue: their message
// bytes return to the queue and relay-wide counts, their knocks get fresh ids.
void refile_undelivered(OfflineTables& tables, const IdentityTag& tag, std::vector<OfflineItem> items);

// Removes knock items older than min(ttl_secs, 259200) s and message items older than
// ttl_secs (ages against now_unix; a future time never expires), releases their accounting,
// and drops queues left empty. Returns the message bytes released.
std::uint64_t expire_offline_items(OfflineTables& tables, std::uint64_t now_unix, std::uint64_t ttl_secs);

// The knocks' expiry limit for a configured ttl_secs.
inline constexpr std::uint64_t kMaxKnockTtlSecs = 259'200;
inline std::uint64_t knock_ttl_secs(std::uint64_t ttl_secs) {
  return ttl_secs < kMaxKnockTtlSecs ? ttl_secs : kMaxKnockTtlSecs;
}

}  // namespace morvi::signaling
