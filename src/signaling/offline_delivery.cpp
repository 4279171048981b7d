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

namespace {

// What a closed connection's queue holds for the offline store: its relay payloads and sealed
// deliveries (the writer's unsent items first), each with its place under the caps when it
// still has one. The drained items keep their budget holds until the kept ones are filed.
struct Salvage {
  std::vector<sessions::OutboundItem> drained;
  std::vector<OfflineItem> kept;
  std::vector<std::shared_ptr<sessions::OfflineHold>> holds;  // of kept[i]
};

Salvage take_salvage(std::vector<sessions::OutboundItem> unsent, sessions::OutboundReceiver& receiver) {
  receiver.close();
  const std::uint64_t now = core::unix_now();
  Salvage salvage{std::move(unsent), {}, {}};
  for (sessions::OutboundItem& item : receiver.drain()) salvage.drained.push_back(std::move(item));
  for (const sessions::OutboundItem& item : salvage.drained) {
    if (auto offline = salvageable_item(item.message, item.origin_time, now)) {
      salvage.kept.push_back(std::move(*offline));
      salvage.holds.push_back(item.offline_hold);
    }
  }
  return salvage;
}

void file_salvage(SignalingContext& ctx, const IdentityTag& tag, Salvage& salvage) {
  MORVI_LOG_DEBUG(log_target::kSignaling, "Re-queueing {} unsent messages of a closed connection",
                  salvage.kept.size());
  const std::size_t dropped = requeue_salvaged_messages(tag, std::move(salvage.kept), ctx.offline, salvage.holds);
  if (dropped > 0) {
    MORVI_LOG_DEBUG(log_target::kSignaling, "Dropped {} salvaged messages over the offline caps", dropped);
  }
}

}  // namespace

boost::asio::awaitable<void> salvage_unsent_messages(SignalingContext& ctx, IdentityTag tag,
                                                     std::vector<sessions::OutboundItem> unsent,
                                                     sessions::OutboundReceiver receiver) {
  Salvage salvage = take_salvage(std::move(unsent), receiver);
  if (salvage.kept.empty()) co_return;

  std::optional<PendingDelivery> handover;
  std::optional<ClientId> newer;
  {
    // Only asio cancellation fails the wait; the items are filed even then, since dropping
    // them would lose data and every table step is safe under its own lock.
    auto guard = co_await circuits::lock_identity(tag.bytes);
    file_salvage(ctx, tag, salvage);
    newer = ctx.identities.get(tag);
    const bool ready = newer && ctx.clients
                                    .with_shared(*newer,
                                                 [](const sessions::ClientHandle& h) {
                                                   return h.circuits.first_ask_done && !h.closing;
                                                 })
                                    .value_or(false);
    if (ready) handover = find_pending_for_identity(ctx.offline, tag);
  }
  salvage.drained.clear();
  if (handover) co_await deliver_offline_items(ctx, std::move(*handover), *newer);
}

void salvage_unsent_messages_now(SignalingContext& ctx, IdentityTag tag, sessions::OutboundReceiver receiver) {
  Salvage salvage = take_salvage({}, receiver);
  if (salvage.kept.empty()) return;
  // Under the identity's lock when it is free; when another task holds it they are filed all
  // the same, as after a cancelled wait above.
  const auto guard = circuits::try_lock_identity(tag.bytes);
  file_salvage(ctx, tag, salvage);
}

}  // namespace morvi::signaling
