#include "signaling/offline_delivery.hpp"

#include <vector>

#include "base/log.hpp"
#include "circuits/pair_locks.hpp"
#include "core/unix_time.hpp"
#include "signaling/replies.hpp"

namespace morvi::signaling {

boost::asio::awaitable<void> deliver_offline_items(SignalingContext& ctx, PendingDelivery pending, ClientId client) {
  std::optional<sessions::OutboundSender> sender =
      ctx.clients.with_shared(client, [](const sessions::ClientHandle& h) { return h.outbound; });
  if (sender) {
    while (std::optional<PendingDelivery::Send> send = pending.next()) {
      auto queued = co_await sessions::send_with_budget(*sender, std::move(send->frame), send->time,
                                                        kDeliveryBudgetWait, send->hold);
      pending.sent(*send, queued.ok());
      if (!queued) break;
    }
    sender.reset();
  }
  pending.put_back();
}

boost::asio::awaitable<void> salvage_unsent_messages(SignalingContext& ctx, IdentityTag tag,
                                                     std::vector<sessions::OutboundItem> unsent,
                                                     sessions::OutboundReceiver receiver) {
  receiver.close();
  const std::uint64_t now = core::unix_now();
  // Held until the kept items are filed: the relay-wide budget still counts their bytes while
  // they move into the offline store.
  std::vector<sessions::OutboundItem> drained = std::move(unsent);
  for (sessions::OutboundItem& item : receiver.drain()) drained.push_back(std::move(item));

  std::vector<OfflineItem> kept;
  std::vector<std::shared_ptr<sessions::OfflineHold>> holds;  // of kept[i], when it still has its place
  for (const sessions::OutboundItem& item : drained) {
    if (auto offline = salvageable_item(item.message, item.origin_time, now)) {
      kept.push_back(std::move(*offline));
      holds.push_back(item.offline_hold);
    }
  }
  if (kept.empty()) co_return;
  MORVI_LOG_DEBUG(log_target::kSignaling, "Re-queueing {} unsent messages of a closed connection", kept.size());

  std::optional<PendingDelivery> handover;
  std::optional<ClientId> newer;
  {
    // Only asio cancellation fails the wait; the items are filed even then, since dropping
    // them would lose data and every table step is safe under its own lock.
    auto guard = co_await circuits::lock_identity(tag.bytes);
    const std::size_t dropped = requeue_salvaged_messages(tag, std::move(kept), ctx.offline, holds);
    if (dropped > 0) {
      MORVI_LOG_DEBUG(log_target::kSignaling, "Dropped {} salvaged messages over the offline caps", dropped);
    }
    newer = ctx.identities.get(tag);
    const bool ready = newer && ctx.clients
                                    .with_shared(*newer,
                                                 [](const sessions::ClientHandle& h) {
                                                   return h.circuits.first_ask_done && !h.closing;
                                                 })
                                    .value_or(false);
    if (ready) handover = find_pending_for_identity(ctx.offline, tag);
  }
  drained.clear();
  if (handover) co_await deliver_offline_items(ctx, std::move(*handover), *newer);
}

}  // namespace morvi::signaling
