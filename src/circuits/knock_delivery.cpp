/*
 * Hands a knock to its target now or leaves it in the store for later. deliver_knock tries
 * send_knock_live, stores the knock when that fails, then looks once more for a publish that
 * happened in between. If there was one, it takes the knock back out of both the queue and the
 * book and tries live again; a second failure stores it anew.
 */
#include "circuits/knock_delivery.hpp"

#include "base/log.hpp"
#include "core/unix_time.hpp"
#include "protocol/unified_frame.hpp"

namespace morvi::circuits {

bool send_knock_live(const IdentityTag& target, ByteView knock, const sessions::ClientsMap& clients,
                     const sessions::IdentityIndex& identities) {
  const auto client = identities.get(target);
  if (!client) return false;
  // The sender is copied out of the handle, so encoding and sending happen after with_shared has
  // returned. A handle without an identity counts as not live.
  const auto sender = clients
                          .with_shared(*client,
                                       [](const sessions::ClientHandle& h) -> std::optional<sessions::OutboundSender> {
                                         if (!h.identity) return std::nullopt;
                                         return h.outbound;
                                       })
                          .value_or(std::nullopt);
  if (!sender) return false;
  auto frame = protocol::UnifiedFrame{
      protocol::ControlMessage{protocol::control::SealedDelivery{Bytes(knock.begin(), knock.end())}}}
                   .encode();
  return !sessions::try_send_or_shed(*sender, std::move(frame)).has_value();
}

void deliver_knock(const IdentityTag& target, const IdentityTag& asker, Bytes knock, const SourceKey& source,
                   KnockTables& tables) {
  if (send_knock_live(target, knock, tables.clients, tables.identities)) {
    MORVI_LOG_TRACE(log_target::kCircuits, "Knock delivered live");
    return;
  }
  tables.knocks.insert(target, asker, knock, core::unix_now(), tables.queues, source);
  // Checked after the insert, and the order matters: a target that published before this point is
  // seen here, and one that publishes later finds the knock already stored.
  if (!tables.identities.contains(target)) {
    MORVI_LOG_TRACE(log_target::kCircuits, "Knock queued");
    return;
  }
  // The target published meanwhile: its publish may already have taken the knock; if not,
  // take it back and hand it over ourselves.
  std::optional<Bytes> taken = tables.knocks.with_knocks([&](KnockBook& book) -> std::optional<Bytes> {
    const auto id = book.latest_of(target, asker);
    if (!id) return std::nullopt;
    std::optional<Bytes> bytes;
    tables.queues.with(target, [&](sessions::OfflineQueue& queue) {
      for (auto it = queue.items.begin(); it != queue.items.end(); ++it) {
        if (it->knock && it->id == *id) {
          bytes.emplace(std::move(it->payload));
          queue.items.erase(it);
          return;
        }
      }
    });
    // Done even when the queue no longer held the item: the record would otherwise go on counting
    // bytes and a place for a knock that is gone.
    book.remove(*id);
    tables.queues.remove_if(target, sessions::is_unused);
    return bytes;
  });
  if (!taken) {
    MORVI_LOG_TRACE(log_target::kCircuits, "Knock queued");
    return;
  }
  if (send_knock_live(target, *taken, tables.clients, tables.identities)) {
    MORVI_LOG_TRACE(log_target::kCircuits, "Knock delivered live after a concurrent publish");
    return;
  }
  tables.knocks.insert(target, asker, std::move(*taken), core::unix_now(), tables.queues, source);
  MORVI_LOG_TRACE(log_target::kCircuits, "Knock queued");
}

}  // namespace morvi::circuits
