#pragma once
// Sending an identity's stored items to its live connection, and the salvage of a closed
// connection's unsent frames back into the offline store.

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sessions/outbound_queue.hpp"
#include "signaling/pending_delivery.hpp"
#include "signaling/signaling_context.hpp"

namespace morvi::signaling {

// Sends every taken item to `client` as a SealedDelivery (waiting up to 5 s per item for
// budget, the item's stored time and its place under the caps carried along); at the first
// failure that item and the rest go back in front of the identity's queue. Callers have
// released the identity's lock.
boost::asio::awaitable<void> deliver_offline_items(SignalingContext& ctx, PendingDelivery pending,
                                                   ClientId client);

// A closed connection's queue: closes it and drains it, keeps relay payloads and sealed
// deliveries, and, under the identity's lock (`held` when the caller holds it already), gives
// the frames of `on_the_way` (written to the client's socket and not acknowledged yet) their
// places under the identity's caps, files the kept items behind them and marks the queue
// salvaged. Then lets the lock go and, with nothing on the way, hands the identity's stored
// items to a newer connection of the identity that has made its first ask (otherwise
// file_sent_messages does, once the frames on the way are settled). The drained items'
// budget holds are kept until the items are filed. Returns `on_the_way` with the places.
boost::asio::awaitable<std::vector<sessions::OutboundItem>> salvage_unsent_messages(
    SignalingContext& ctx, IdentityTag tag, std::vector<sessions::OutboundItem> on_the_way,
    sessions::OutboundReceiver receiver, std::shared_ptr<void> held = nullptr);

// Frames of a cut connection that its client never got in whole, in their places (none when
// it got them all): filed in front of the identity's queue under its lock; then the
// identity's stored items are handed to a newer connection of the identity that has made its
// first ask.
boost::asio::awaitable<void> file_sent_messages(SignalingContext& ctx, IdentityTag tag,
                                                std::vector<sessions::OutboundItem> frames);

// The same filing without waiting, for a connection that ends where no event loop runs any
// more: under the identity's lock only when it is free, and with no hand-over to a newer
// connection (the items wait in the store for its next publish or first ask).
void salvage_unsent_messages_now(SignalingContext& ctx, IdentityTag tag, sessions::OutboundReceiver receiver);

}  // namespace morvi::signaling
