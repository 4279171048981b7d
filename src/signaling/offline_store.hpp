#pragma once
// The synchronous work on the offline store shared by salvage, offline delivery and the
// sweep: filing salvaged items under the caps and expiring old items (taking an identity's
// items for a delivery is pending_delivery.hpp). Each function takes the tables it works
// on, so it can run against a ServerState or a test's own tables.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "circuits/knock_store.hpp"
#include "protocol/ws_message.hpp"
#include "sessions/keyed_tags.hpp"
#include "sessions/offline_queue.hpp"

namespace morvi::sessions {
struct OutboundItem;
}

namespace morvi::signaling {

using sessions::IdentityTag;
using sessions::OfflineItem;

// A knock is a sealed delivery of exactly this size whose first byte is kKnockMarker.
inline constexpr std::size_t kKnockBytes = 5120;
inline constexpr std::uint8_t kKnockMarker = 3;

struct OfflineTables {
  OfflineTables(sessions::OfflineQueues& queues_, circuits::KnockStore& knocks_, std::atomic<std::uint64_t>& used_,
                std::uint64_t max_total_, std::uint64_t max_per_recipient_,
                std::shared_ptr<const void> tables_owner_ = nullptr, std::shared_ptr<const void> used_owner_ = nullptr)
      : queues(queues_),
        knocks(knocks_),
        used(used_),
        max_total(max_total_),
        max_per_recipient(max_per_recipient_),
        tables_owner(std::move(tables_owner_)),
        used_owner(std::move(used_owner_)) {}

  sessions::OfflineQueues& queues;
  circuits::KnockStore& knocks;
  // Relay-wide bytes of all queues' messages, those taken or held by deliveries included.
  std::atomic<std::uint64_t>& used;
  std::uint64_t max_total = 0;          // offline_queue_max_total_bytes
  std::uint64_t max_per_recipient = 0;  // offline_queue_max_bytes_per_recipient
  // Keep the tables above alive for work that may outlive its caller: a delivery's leftovers
  // going back (all three), a held message leaving the relay (`used` only, so the queues'
  // entries, which share the held counts, never own their own map). Empty in tests, whose
  // tables outlive everything.
  std::shared_ptr<const void> tables_owner;
  std::shared_ptr<const void> used_owner;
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
// the per-recipient and relay-wide byte caps (each refusal counts "queue_overflow"). A
// message that still has its place under the caps (holds[i] of items[i], taken over from the
// queued item of a delivery) is filed without a check: it was counted all along; while that
// delivery still holds items it goes back among them, ahead of them, so that the run returns
// in store order. Returns the number of messages refused. The caller holds the identity's
// lock.
std::size_t requeue_salvaged_messages(const IdentityTag& tag, std::vector<OfflineItem> items, OfflineTables& tables,
                                      std::span<const std::shared_ptr<sessions::OfflineHold>> holds = {});

// Places under the caps, ahead of anything filed after them, for the messages among `items`
// that a cut connection had written to its client's socket without the client acknowledging
// them yet: each message (not a knock) that has no place (offline_hold) gets one in its turn
// while the caps have room, counted like a delivered message until it is filed
// (requeue_salvaged_messages) or dropped once the client has it. Without room a message gets
// none, and is filed under the caps like any other. The caller holds the identity's lock.
void reserve_offline_places(const IdentityTag& tag, std::span<sessions::OutboundItem> items, OfflineTables& tables);

// The counts of the messages that holds keep under `queue`'s caps, made on first use.
std::shared_ptr<sessions::HeldMessages> held_counts(sessions::OfflineQueue& queue, const OfflineTables& tables);

// Removes knock items older than min(ttl_secs, 259200) s and message items older than
// ttl_secs (ages against now_unix; a future time never expires), among the waiting items and
// those a delivery has taken but is not sending right now; releases their accounting, and
// drops queues left unused. Returns the message bytes released.
std::uint64_t expire_offline_items(OfflineTables& tables, std::uint64_t now_unix, std::uint64_t ttl_secs);

// The knocks' expiry limit for a configured ttl_secs.
inline constexpr std::uint64_t kMaxKnockTtlSecs = 259'200;
inline std::uint64_t knock_ttl_secs(std::uint64_t ttl_secs) {
  return ttl_secs < kMaxKnockTtlSecs ? ttl_secs : kMaxKnockTtlSecs;
}

}  // namespace morvi::signaling
