/*
 * Moves messages between a closing connection and the offline store while keeping each one counted
 * under the caps. Frames written but not acknowledged get a hold through reserve_offline_places;
 * requeue_salvaged_messages later turns such holds into queue bytes and charges whatever has none.
 * Expiry takes old items out and gives their bytes back. Two totals must agree throughout: the
 * counts of each recipient and the relay-wide `used`, which is charged when a place is granted and
 * not again when a held message is filed.
 */
#include "signaling/offline_store.hpp"

#include <limits>
#include <variant>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/saturating.hpp"
#include "metrics/metrics.hpp"
#include "protocol/unified_frame.hpp"
#include "sessions/outbox.hpp"
#include "signaling/pending_delivery.hpp"

namespace morvi::signaling {
namespace {

// A time ahead of `now` gives age 0 instead of wrapping to a huge age that would expire the item
// at once.
std::uint64_t age_of(const OfflineItem& item, std::uint64_t now) { return now > item.time ? now - item.time : 0; }

// One more item of `cost` for a recipient that already has `counts`: charged to the counts and
// to the relay-wide total when every cap takes it.
bool charge_offline_place(sessions::OfflineCounts& counts, std::uint64_t cost, OfflineTables& tables) {
  // The relay-wide charge stands last because it changes `used`: a refusal by an earlier cap must
  // leave that total untouched. The saturating sum keeps a huge cost from wrapping below the cap.
  if (counts.messages >= sessions::kMaxOfflineMessages ||
      saturating_add(counts.bytes, cost) > tables.max_per_recipient ||
      !sessions::try_charge_offline_bytes(tables.used, cost, tables.max_total)) {
    return false;
  }
  ++counts.messages;
  counts.bytes = saturating_add(counts.bytes, cost);
  return true;
}

}  // namespace

std::optional<OfflineItem> salvageable_item(const protocol::WsMessage& message, std::optional<std::uint64_t> origin_time,
                                            std::uint64_t now) {
  if (message.kind != protocol::WsMessageKind::Binary) {
    return std::nullopt;
  }
  auto frame = protocol::UnifiedFrame::decode_binary(message.data);
  if (!frame) {
    return std::nullopt;
  }
  OfflineItem item;
  // A stored item keeps its first time, so failed deliveries do not extend its life: stored at
  // 1000 and salvaged at 5000, it still ages from 1000.
  item.time = origin_time.value_or(now);
  if (auto* packet = std::get_if<protocol::RelayPacket>(&frame->body)) {
    item.payload = std::move(packet->payload);
    return item;
  }
  if (auto* control = std::get_if<protocol::ControlMessage>(&frame->body)) {
    if (auto* sealed = std::get_if<protocol::control::SealedDelivery>(control)) {
      // Read before the move on the next step empties the bytes; the size test comes first, so
      // index 0 exists.
      item.knock = sealed->sealed.size() == kKnockBytes && sealed->sealed[0] == kKnockMarker;
      item.payload = std::move(sealed->sealed);
      return item;
    }
  }
  return std::nullopt;
}

std::size_t requeue_salvaged_messages(const IdentityTag& tag, std::vector<OfflineItem> items, OfflineTables& tables,
                                      std::span<const std::shared_ptr<sessions::OfflineHold>> holds) {
  sessions::OfflineCounts counts =
      tables.queues.with_shared(tag, sessions::counted_messages).value_or(sessions::OfflineCounts{});

  std::vector<OfflineItem> accepted;
  std::vector<const void*> queued_by;  // of accepted[i]: the delivery that queued it, if any
  std::vector<std::shared_ptr<sessions::OfflineHold>> to_settle;
  std::uint64_t added = 0;
  std::size_t dropped = 0;
  std::uint64_t over_subcap = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    OfflineItem& item = items[i];
    // Knocks go to their own store and take no part in the message counts, nor in the number
    // returned.
    if (item.knock) {
      const std::uint64_t time = item.time;
      tables.knocks.insert(tag, std::nullopt, std::move(item.payload), time, tables.queues, circuits::SALVAGED_SOURCE);
      continue;
    }
    const std::uint64_t cost = sessions::offline_cost(item);
    // `holds` may be shorter than `items` or contain null entries; both mean the message has no
    // place yet.
    const std::shared_ptr<sessions::OfflineHold>* hold = i < holds.size() && holds[i] ? &holds[i] : nullptr;
    // take_over returns the state before the call. Done means that nothing counts the message any
    // more, so it must be charged like a new one.
    const auto was = hold ? (*hold)->take_over() : sessions::OfflineHold::State::Done;
    if (was != sessions::OfflineHold::State::Done) {
      // Counted by its hold (Held) or still by the delivery's taken copy (Sending, which the
      // delivery drops when it learns): the caps already include it, and so does `used`.
      if (was == sessions::OfflineHold::State::Held) to_settle.push_back(*hold);
      // Only the queue's byte count grows; charging `counts` or `used` too would count the message
      // twice.
      added += cost;
      accepted.push_back(std::move(item));
      queued_by.push_back((*hold)->delivery());
      continue;
    }
    // A refusal does not end the loop, as a smaller message may still fit: with 900 bytes counted
    // under a cap of 1000, a cost of 200 is dropped and a following 50 is accepted.
    if (!charge_offline_place(counts, cost, tables)) {
      metrics::record_rejection("queue_overflow");
      ++dropped;
      continue;
    }
    if (item.payload.size() == sessions::kSteadySizeRecordBytes) {
      // The sub-cap is only reported here: a salvaged record beyond it is still filed.
      over_subcap += counts.steady >= sessions::kSteadySizeSubcap;
      ++counts.steady;
    }
    added += cost;
    accepted.push_back(std::move(item));
    queued_by.push_back(nullptr);
  }
  if (over_subcap > 0) {
    metrics::salvaged_over_steady_subcap_total().inc(over_subcap);
    MORVI_LOG_DEBUG(log_target::kSignaling, "Kept {} salvaged steady-sized records over the steady-size sub-cap",
                    over_subcap);
  }
  if (!accepted.empty()) {
    // They were sent before anything stored since the connection closed: they go in front,
    // those of a delivery still under way back among its remaining items.
    tables.queues.with_or_insert(
        tag, [] { return sessions::OfflineQueue{}; },
        [&](sessions::OfflineQueue& queue) {
          // Tested by subtraction, since adding first could wrap and hide the overflow; it stops
          // before the queue is changed.
          if (queue.bytes > std::numeric_limits<std::uint64_t>::max() - added) {
            panic("offline queue byte count overflow");
          }
          queue.bytes += added;
          file_salvaged_in_front(queue, std::move(accepted), queued_by);
        });
  }
  // Only now that the queue counts them do their holds stop counting them.
  for (const auto& hold : to_settle) hold->settle();
  return dropped;
}

std::shared_ptr<sessions::HeldMessages> held_counts(sessions::OfflineQueue& queue, const OfflineTables& tables) {
  // Made once and then shared by the holds of this queue, so they add to the same counts. The
  // owner pointer keeps the relay-wide counter alive for a hold that outlasts the tables' creator.
  if (!queue.held) {
    queue.held = std::make_shared<sessions::HeldMessages>();
    queue.held->used = &tables.used;
    queue.held->used_owner = tables.used_owner;
  }
  return queue.held;
}

void reserve_offline_places(const IdentityTag& tag, std::span<sessions::OutboundItem> items, OfflineTables& tables) {
  struct Wanted {
    sessions::OutboundItem* item;
    std::uint64_t cost;
    bool steady;
  };
  std::vector<Wanted> wanted;
  for (sessions::OutboundItem& item : items) {
    if (item.offline_hold) continue;  // a delivered message keeps the place it has
    // The time 0 is never used: this item serves only to learn the cost and kind, and the message
    // itself stays in `items`.
    const std::optional<OfflineItem> offline = salvageable_item(item.message, item.origin_time, 0);
    if (!offline || offline->knock) continue;  // knocks are the knock store's to count
    wanted.push_back(Wanted{&item, sessions::offline_cost(*offline),
                            offline->payload.size() == sessions::kSteadySizeRecordBytes});
  }
  // Leaving here avoids creating a queue entry when no message needs a place.
  if (wanted.empty()) return;
  tables.queues.with_or_insert(
      tag, [] { return sessions::OfflineQueue{}; },
      [&](sessions::OfflineQueue& queue) {
        // Taken once, then advanced by each successful charge, so later messages see the places
        // granted earlier in the same pass.
        sessions::OfflineCounts counts = sessions::counted_messages(queue);
        for (const Wanted& w : wanted) {
          // A message without room keeps a null hold, which makes requeue_salvaged_messages charge
          // it afresh.
          if (!charge_offline_place(counts, w.cost, tables)) continue;
          auto hold = std::make_shared<sessions::OfflineHold>(held_counts(queue, tables), w.cost, w.steady);
          (void)hold->hold();
          w.item->offline_hold = std::move(hold);
        }
      });
  (void)tables.queues.remove_if(tag, sessions::is_unused);
}

std::uint64_t expire_offline_items(OfflineTables& tables, std::uint64_t now_unix, std::uint64_t ttl_secs) {
  // Knocks and messages can have different limits: with a ttl of 604800 s, a knock aged 300000 s
  // goes (limit 259200) while a message of that age stays. An age equal to the limit is kept.
  const std::uint64_t knock_limit = knock_ttl_secs(ttl_secs);
  std::uint64_t released_total = 0;
  tables.knocks.with_knocks([&](circuits::KnockBook& book) {
    std::vector<std::uint64_t> expired_knocks;
    tables.queues.retain([&](const IdentityTag&, sessions::OfflineQueue& queue) {
      std::uint64_t released = 0;
      // Adds the cost to `released` as a side effect, so it must run once per item. Knocks add
      // nothing, since their bytes are not part of the message total.
      const auto expired = [&](const OfflineItem& item) {
        const std::uint64_t age = age_of(item, now_unix);
        if (item.knock) return age > knock_limit;
        if (age <= ttl_secs) return false;
        released += sessions::offline_cost(item);
        return true;
      };
      // Ids are gathered during the queue pass and removed from the book afterwards, within the
      // same with_knocks call, so both sides are updated together.
      std::erase_if(queue.items, [&](const OfflineItem& item) {
        if (!expired(item)) return false;
        if (item.knock) expired_knocks.push_back(item.id);
        return true;
      });
      // A taken knock already left the knock store's accounting; one being sent is left to
      // its delivery, which settles it one way or the other.
      std::erase_if(queue.taken, [&](const sessions::TakenItem& taken) { return !taken.sending && expired(taken.item); });
      // The queue's bytes include taken messages, so both passes are subtracted at once, stopping
      // at zero.
      queue.bytes = queue.bytes > released ? queue.bytes - released : 0;
      released_total = saturating_add(released_total, released);
      return !sessions::is_unused(queue);
    });
    for (std::uint64_t id : expired_knocks) {
      book.remove(id);
    }
  });
  if (released_total > 0) {
    // The relay-wide total is lowered once for all queues, by the same bytes that were taken from
    // their own counts.
    sessions::release_offline_bytes(tables.used, released_total);
    MORVI_LOG_DEBUG(log_target::kSignaling, "Expired {} bytes of offline messages", released_total);
  }
  return released_total;
}

}  // namespace morvi::signaling
