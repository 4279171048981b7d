#include "signaling/offline_store.hpp"

#include <variant>

#include "base/log.hpp"
#include "metrics/metrics.hpp"
#include "protocol/unified_frame.hpp"

namespace morvi::signaling {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::uint64_t age_of(const OfflineItem& item, std::uint64_t now) { return now > item.time ? now - item.time : 0; }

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
  item.time = origin_time.value_or(now);
  if (auto* packet = std::get_if<protocol::RelayPacket>(&frame->body)) {
    item.payload = std::move(packet->payload);
    return item;
  }
  if (auto* control = std::get_if<protocol::ControlMessage>(&frame->body)) {
    if (auto* sealed = std::get_if<protocol::control::SealedDelivery>(control)) {
      item.knock = sealed->sealed.size() == kKnockBytes && sealed->sealed[0] == kKnockMarker;
      item.payload = std::move(sealed->sealed);
      return item;
    }
  }
  return std::nullopt;
}

std::size_t requeue_salvaged_messages(const IdentityTag& tag, std::vector<OfflineItem> items, OfflineTables& tables) {
  struct Counts {
    std::uint64_t bytes = 0;
    std::size_t messages = 0;
    std::size_t steady = 0;
  };
  Counts counts = tables.queues
                      .with_shared(tag,
                                   [](const sessions::OfflineQueue& queue) {
                                     Counts c{queue.bytes, 0, 0};
                                     for (const OfflineItem& item : queue.items) {
                                       if (!item.knock) {
                                         ++c.messages;
                                         c.steady += item.payload.size() == sessions::kSteadySizeRecordBytes;
                                       }
                                     }
                                     return c;
                                   })
                      .value_or(Counts{});

  std::vector<OfflineItem> accepted;
  std::uint64_t added = 0;
  std::size_t dropped = 0;
  std::uint64_t over_subcap = 0;
  for (OfflineItem& item : items) {
    if (item.knock) {
      const std::uint64_t time = item.time;
      tables.knocks.insert(tag, std::nullopt, std::move(item.payload), time, tables.queues, circuits::SALVAGED_SOURCE);
      continue;
    }
    const std::uint64_t cost = sessions::offline_cost(item);
    const bool refused = counts.messages >= sessions::kMaxOfflineMessages ||
                         saturating_add(counts.bytes, cost) > tables.max_per_recipient ||
                         !sessions::try_charge_offline_bytes(tables.used, cost, tables.max_total);
    if (refused) {
      metrics::record_rejection("queue_overflow");
      ++dropped;
      continue;
    }
    if (item.payload.size() == sessions::kSteadySizeRecordBytes) {
      over_subcap += counts.steady >= sessions::kSteadySizeSubcap;
      ++counts.steady;
    }
    ++counts.messages;
    counts.bytes += cost;
    added += cost;
    accepted.push_back(std::move(item));
  }
  if (over_subcap > 0) {
    metrics::salvaged_over_steady_subcap_total().inc(over_subcap);
    MORVI_LOG_DEBUG(log_target::kSignaling, "Kept {} salvaged steady-sized records over the steady-size sub-cap",
                    over_subcap);
  }
  if (!accepted.empty()) {
    // They were sent before anything stored since the connection closed: they go in front.
    tables.knocks.refile(tag, std::move(accepted), added, tables.queues);
  }
  return dropped;
}

std::optional<PendingDelivery> find_pending_for_identity(OfflineTables& tables, const IdentityTag& tag) {
  std::optional<sessions::OfflineQueue> taken = tables.knocks.with_knocks([&](circuits::KnockBook& book) {
    std::optional<sessions::OfflineQueue> queue = tables.queues.remove(tag);
    if (queue) {
      for (std::uint64_t id : book.ids_for_target(tag)) {
        book.remove(id);
      }
    }
    return queue;
  });
  if (!taken) {
    return std::nullopt;
  }
  sessions::release_offline_bytes(tables.used, taken->bytes);
  return PendingDelivery{std::move(taken->items), taken->bytes};
}

void refile_undelivered(OfflineTables& tables, const IdentityTag& tag, std::vector<OfflineItem> items) {
  if (items.empty()) {
    return;
  }
  MORVI_LOG_DEBUG(log_target::kSignaling, "Re-queueing {} undelivered offline items", items.size());
  std::uint64_t bytes = 0;
  for (const OfflineItem& item : items) {
    bytes = saturating_add(bytes, sessions::offline_cost(item));
  }
  sessions::restore_offline_bytes(tables.used, bytes);
  tables.knocks.refile(tag, std::move(items), bytes, tables.queues);
}

std::uint64_t expire_offline_items(OfflineTables& tables, std::uint64_t now_unix, std::uint64_t ttl_secs) {
  const std::uint64_t knock_limit = knock_ttl_secs(ttl_secs);
  std::uint64_t released_total = 0;
  tables.knocks.with_knocks([&](circuits::KnockBook& book) {
    std::vector<std::uint64_t> expired_knocks;
    tables.queues.retain([&](const IdentityTag&, sessions::OfflineQueue& queue) {
      std::uint64_t released = 0;
      std::erase_if(queue.items, [&](const OfflineItem& item) {
        const std::uint64_t age = age_of(item, now_unix);
        if (item.knock) {
          if (age > knock_limit) {
            expired_knocks.push_back(item.id);
            return true;
          }
          return false;
        }
        if (age > ttl_secs) {
          released += sessions::offline_cost(item);
          return true;
        }
        return false;
      });
      queue.bytes = queue.bytes > released ? queue.bytes - released : 0;
      released_total = saturating_add(released_total, released);
      return !queue.items.empty();
    });
    for (std::uint64_t id : expired_knocks) {
      book.remove(id);
    }
  });
  if (released_total > 0) {
    sessions::release_offline_bytes(tables.used, released_total);
    MORVI_LOG_DEBUG(log_target::kSignaling, "Expired {} bytes of offline messages", released_total);
  }
  return released_total;
}

}  // namespace morvi::signaling
