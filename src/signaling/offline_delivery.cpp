#include "signaling/offline_delivery.hpp"

#include <string_view>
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
// deliveries, each with its place under the caps when it still has one. The drained items
// keep their budget holds until the kept ones are filed.
struct Salvage {
  std::vector<sessions::OutboundItem> drained;
  std::vector<OfflineItem> kept;
  std::vector<std::shared_ptr<sessions::OfflineHold>> holds;  // of kept[i]
};

Salvage take_salvage(std::vector<sessions::OutboundItem> items) {
  const std::uint64_t now = core::unix_now();
  Salvage salvage{std::move(items), {}, {}};
  for (const sessions::OutboundItem& item : salvage.drained) {
    if (auto offline = salvageable_item(item.message, item.origin_time, now)) {
      salvage.kept.push_back(std::move(*offline));
      salvage.holds.push_back(item.offline_hold);
    }
  }
  return salvage;
}

Salvage take_salvage(sessions::OutboundReceiver& receiver) {
  receiver.close();
  return take_salvage(receiver.drain());
}

// `what` follows the count's line: which of the connection's messages they are.
void file_salvage(SignalingContext& ctx, const IdentityTag& tag, Salvage& salvage, std::string_view what = "") {
  MORVI_LOG_DEBUG(log_target::kSignaling, "Re-queueing {} unsent messages of a closed connection{}",
                  salvage.kept.size(), what);
  const std::size_t dropped = requeue_salvaged_messages(tag, std::move(salvage.kept), ctx.offline, salvage.holds);
  if (dropped > 0) {
    MORVI_LOG_DEBUG(log_target::kSignaling, "Dropped {} salvaged messages over the offline caps", dropped);
  }
}

// Under the identity's lock: the identity's stored items when its connection in the index has
// resumed (made its first ask) and is not closing.
std::optional<PendingDelivery> take_for_resumed(SignalingContext& ctx, const IdentityTag& tag,
                                                std::optional<ClientId>& newer) {
  newer = ctx.identities.get(tag);
  const bool ready = newer && ctx.clients
                                  .with_shared(*newer,
                                               [](const sessions::ClientHandle& h) {
                                                 return h.circuits.first_ask_done && !h.closing;
                                               })
                                  .value_or(false);
  if (!ready) return std::nullopt;
  return find_pending_for_identity(ctx.offline, tag);
}

}  // namespace

boost::asio::awaitable<std::vector<sessions::OutboundItem>> salvage_unsent_messages(
    SignalingContext& ctx, IdentityTag tag, std::vector<sessions::OutboundItem> on_the_way,
    sessions::OutboundReceiver receiver, std::shared_ptr<void> held) {
  Salvage salvage = take_salvage(receiver);
  if (salvage.kept.empty() && on_the_way.empty()) {
    receiver.mark_salvaged();
    co_return on_the_way;
  }

  std::optional<PendingDelivery> handover;
  std::optional<ClientId> newer;
  {
    // Only asio cancellation fails the wait; the items are filed even then, since dropping
    // them would lose data and every table step is safe under its own lock.
    std::optional<Result<circuits::PairLockGuard, WaitError>> guard;
    if (!held) guard.emplace(co_await circuits::lock_identity(tag.bytes));
    // What was written to the socket went before what is still queued: its places come first.
    reserve_offline_places(tag, on_the_way, ctx.offline);
    if (!salvage.kept.empty()) {
      file_salvage(ctx, tag, salvage);
      // Frames on the way were sent before these: a newer connection gets the identity's
      // items once the socket's linger has settled them (file_sent_messages), in order.
      if (on_the_way.empty()) handover = take_for_resumed(ctx, tag, newer);
    }
    receiver.mark_salvaged();
  }
  held.reset();
  salvage.drained.clear();
  if (handover) co_await deliver_offline_items(ctx, std::move(*handover), *newer);
  co_return on_the_way;
}

boost::asio::awaitable<void> file_sent_messages(SignalingContext& ctx, IdentityTag tag,
                                                std::vector<sessions::OutboundItem> frames) {
  Salvage salvage = take_salvage(std::move(frames));
  std::optional<PendingDelivery> handover;
  std::optional<ClientId> newer;
  {
    auto guard = co_await circuits::lock_identity(tag.bytes);
    if (!salvage.kept.empty()) file_salvage(ctx, tag, salvage, " that its client did not receive");
    handover = take_for_resumed(ctx, tag, newer);
  }
  salvage.drained.clear();
  if (handover) co_await deliver_offline_items(ctx, std::move(*handover), *newer);
}

void salvage_unsent_messages_now(SignalingContext& ctx, IdentityTag tag, sessions::OutboundReceiver receiver) {
  Salvage salvage = take_salvage(receiver);
  if (!salvage.kept.empty()) {
    // Under the identity's lock when it is free; when another task holds it they are filed
    // all the same, as after a cancelled wait above.
    const auto guard = circuits::try_lock_identity(tag.bytes);
    file_salvage(ctx, tag, salvage);
  }
  receiver.mark_salvaged();
}

}  // namespace morvi::signaling
