#include "circuits/relay_routing.hpp"

#include <chrono>
#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/saturating.hpp"
#include "base/uuid.hpp"
#include "circuits/ask_refusals.hpp"
#include "circuits/pair_locks.hpp"
#include "circuits/pair_teardown.hpp"
#include "core/unix_time.hpp"
#include "metrics/metrics.hpp"
#include "protocol/unified_frame.hpp"
#include "sessions/log_tags.hpp"
#include "sessions/salvage_wait.hpp"
#include "signaling/offline_delivery.hpp"
#include "websocket/ws_frame.hpp"

// GCC 12 inlines the awaitable frame's operator new (asio's recycling allocator, which may use
// aligned_alloc) into these coroutines and then misreads the frame's matching operator delete
// (which frees through the same allocator) as a mismatch. The pairing is asio's own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace morvi::circuits {
namespace {

namespace asio = boost::asio;
namespace control = protocol::control;

// Characters of the message id a refusal names.
constexpr std::size_t kRefusalIdChars = 8;
// The longest wait for a cut target's salvage: its writer's last 2.5 s and the identity's lock.
constexpr std::chrono::seconds kCutSalvageWait{3};

// The frame for the receiving member: its circuit id and a tag under its key, the payload
// copied once, straight into the frame.
protocol::WsMessage relay_frame_for(const protocol::RelayPacket& in, const CircuitId& out_circuit,
                                    const protocol::RelayKeySchedule& target_schedule) {
  const protocol::RelayTag tag = protocol::relay_tag16(target_schedule, out_circuit, in.payload);
  std::uint8_t head[1 + protocol::kRelayHeaderSize];
  head[0] = protocol::kFrameRelay;
  std::memcpy(head + 1, out_circuit.data(), out_circuit.size());
  head[17] = in.kind;
  head[18] = in.flags;
  std::memcpy(head + 19, tag.data(), tag.size());
  const std::uint64_t n = in.payload.size();
  for (std::size_t i = 0; i < 8; ++i) head[35 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  Bytes frame;
  frame.reserve(sizeof head + in.payload.size());
  frame.insert(frame.end(), head, head + sizeof head);
  frame.insert(frame.end(), in.payload.begin(), in.payload.end());
  return protocol::WsMessage::binary(std::move(frame));
}

// MessageAck to the packet's sender, a reply to what it sent (try_send_own_frame); the result
// ignored.
void send_message_ack(CircuitContext& ctx, const ClientId& sender, const RelayMessageId& msg_id) {
  if (std::optional<sessions::OutboundSender> queue = outbound_of(ctx.clients, sender)) {
    (void)sessions::try_send_own_frame(*queue->outbox, message_ack_frame(msg_id.text(), core::unix_now()));
  }
}

std::string circuit_not_found(const CircuitId& id) { return "Circuit not found: " + to_hex(id); }

void refuse_stored(CircuitContext& ctx, const ClientId& to, const RelayMessageId& msg_id) {
  send_error(ctx.directory, to, protocol::ControlErrorCode::CapacityExceeded,
             fmt::format("Offline queue full; message {} not stored", msg_id.text().substr(0, kRefusalIdChars)));
}

// A delivery started by the routing, which does not wait for it; `owner` keeps the tables
// alive while it runs.
asio::awaitable<void> deliver_offline_task(std::shared_ptr<void> owner, CircuitContext& ctx,
                                           signaling::PendingDelivery pending, ClientId client) {
  co_await signaling::deliver_offline_items(ctx.signaling, std::move(pending), client);
  owner.reset();
}

void spawn_offline_delivery(CircuitContext& ctx, const asio::any_io_executor& executor,
                            signaling::PendingDelivery pending, ClientId client) {
  asio::co_spawn(executor, deliver_offline_task(ctx.owner.lock(), ctx, std::move(pending), client), asio::detached);
}

// The identity's live connection that has made its first ask and is not closing: the one a
// routing store hands the identity's items to at once.
std::optional<ClientId> resumed_holder(CircuitContext& ctx, const IdentityTag& tag) {
  const std::optional<ClientId> holder = ctx.identities.get(tag);
  if (holder && ctx.directory.is_resumed(*holder)) return holder;
  return std::nullopt;
}

}  // namespace

RelayMessageId::RelayMessageId(ByteView payload) {
  if (payload.size() >= kMessageIdPayloadMin && payload[0] == kMessageIdMarker) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 16; ++i) {
      chars_[2 * i] = kDigits[payload[1 + i] >> 4];
      chars_[2 * i + 1] = kDigits[payload[1 + i] & 0x0F];
    }
    size_ = 32;
    return;
  }
  // A fresh random UUID from the thread's generator: no allocation, no system call.
  write_thread_uuid_v4(std::span<char, kUuidTextLength>(chars_, kUuidTextLength));
  size_ = kUuidTextLength;
}

std::string relay_message_id(ByteView payload) { return std::string(RelayMessageId(payload).text()); }

namespace {

std::size_t message_ack_size(std::string_view id) { return 1 + 4 + 8 + id.size() + 8 + 8 + 8; }

void write_message_ack(std::uint8_t* out, std::string_view id, std::uint64_t acked_at) {
  constexpr std::uint32_t kMessageAckVariant = 10;
  auto put_le = [&out](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) *out++ = static_cast<std::uint8_t>(v >> (8 * i));
  };
  *out++ = protocol::kFrameControl;
  put_le(kMessageAckVariant, 4);
  put_le(id.size(), 8);
  std::memcpy(out, id.data(), id.size());
  out += id.size();
  put_le(0, 8);
  put_le(0, 8);
  put_le(acked_at, 8);
}

}  // namespace

protocol::WsMessage message_ack_frame(std::string_view id, std::uint64_t acked_at) {
  Bytes frame(message_ack_size(id));
  write_message_ack(frame.data(), id, acked_at);
  return protocol::WsMessage::binary(std::move(frame));
}

std::string_view offline_queue_full_name(OfflineQueueFull reason) {
  return reason == OfflineQueueFull::RecipientFull ? "RecipientFull" : "TotalFull";
}

std::optional<OfflineQueueFull> offline_caps_refusal(const sessions::OfflineQueue* queue, std::size_t length,
                                                     const signaling::OfflineTables& tables) {
  const std::uint64_t cost = static_cast<std::uint64_t>(length) + sessions::kOfflineItemOverhead;
  // Messages a delivery has taken or queued count too, until they have left the relay.
  const sessions::OfflineCounts counts = queue != nullptr ? sessions::counted_messages(*queue) : sessions::OfflineCounts{};
  if (counts.messages >= sessions::kMaxOfflineMessages) return OfflineQueueFull::RecipientFull;
  if (length == sessions::kSteadySizeRecordBytes && counts.steady >= sessions::kSteadySizeSubcap) {
    return OfflineQueueFull::RecipientFull;
  }
  if (saturating_add(counts.bytes, cost) > tables.max_per_recipient) return OfflineQueueFull::RecipientFull;
  if (saturating_add(tables.used.load(std::memory_order_relaxed), cost) > tables.max_total) {
    return OfflineQueueFull::TotalFull;
  }
  return std::nullopt;
}

std::optional<OfflineQueueFull> store_offline_packet(signaling::OfflineTables& tables, const IdentityTag& identity,
                                                     Bytes payload, std::uint64_t now_unix) {
  const std::uint64_t cost = static_cast<std::uint64_t>(payload.size()) + sessions::kOfflineItemOverhead;
  std::size_t queue_size = 0;
  const std::optional<OfflineQueueFull> refused = tables.queues.with_or_insert(
      identity, [] { return sessions::OfflineQueue{}; },
      [&](sessions::OfflineQueue& queue) -> std::optional<OfflineQueueFull> {
        signaling::OfflineTables per_recipient_only = tables;
        per_recipient_only.max_total = UINT64_MAX;
        if (auto r = offline_caps_refusal(&queue, payload.size(), per_recipient_only)) return r;
        if (!sessions::try_charge_offline_bytes(tables.used, cost, tables.max_total)) return OfflineQueueFull::TotalFull;
        queue.bytes = saturating_add(queue.bytes, cost);
        queue.items.push_back(sessions::OfflineItem{std::move(payload), now_unix, 0, false});
        queue_size = queue.items.size();
        return std::nullopt;
      });
  if (refused) {
    (void)tables.queues.remove_if(identity, sessions::is_unused);
    return refused;
  }
  MORVI_LOG_TRACE(log_target::kCircuits, "Stored an offline message (queue size: {})", queue_size);
  return std::nullopt;
}

// Steps for a target whose slot cannot take the packet: a newer connection of its identity,
// its offline queue, or the end of a blinded pair whose member is back elsewhere.
asio::awaitable<sessions::HandlerResult> route_to_absent_target(CircuitContext& ctx, ClientId sender,
                                                                protocol::RelayPacket packet, AskKey row,
                                                                ClientId target_client, IdentityTag target_identity,
                                                                RelayMessageId msg_id, bool stored_after_overload) {
  constexpr auto target_log = log_target::kCircuits;
  // The target's slot cannot take it: a newer connection of the identity, or the offline queue.
  MORVI_LOG_TRACE(target_log, "Target {} is not reachable on its slot; forwarding or storing",
                  sessions::log_tag_id(target_client));
  const bool blinded = row.kind == AskKey::kBlind;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::optional<PairLockGuard> identity_lock;
  if (auto locked = co_await lock_identity(target_identity.bytes)) {
    identity_lock.emplace(std::move(*locked));
  } else {
    co_return sessions::HandlerResult();
  }
  std::optional<ClientId> candidate = ctx.identities.get(target_identity);
  std::optional<sessions::OutboundSender> candidate_queue;
  if (candidate && *candidate != target_client) {
    candidate_queue = ctx.clients
                          .with_shared(*candidate,
                                       [&](const sessions::ClientHandle& h) -> std::optional<sessions::OutboundSender> {
                                         if (blinded && !h.circuits.first_ask_done) return std::nullopt;
                                         return h.outbound;
                                       })
                          .value_or(std::nullopt);
  }

  if (!candidate_queue) {
    // Store, holding the identity's lock.
    const std::optional<OfflineQueueFull> refused =
        store_offline_packet(ctx.signaling.offline, target_identity, std::move(packet.payload), core::unix_now());
    // A packet stored only because the relay-wide outbound budget was short still has a live
    // receiver: hand the identity's stored items to it now rather than at its next publish.
    std::optional<signaling::PendingDelivery> pending;
    std::optional<ClientId> receiver;
    if (!refused && stored_after_overload) {
      receiver = resumed_holder(ctx, target_identity);
      if (receiver) pending = signaling::find_pending_for_identity(ctx.signaling.offline, target_identity);
    }
    identity_lock.reset();
    if (refused) {
      metrics::record_rejection("queue_overflow");
      MORVI_LOG_DEBUG(target_log, "Offline queue full ({}); refusing message", offline_queue_full_name(*refused));
      refuse_stored(ctx, sender, msg_id);
    } else {
      send_message_ack(ctx, sender, msg_id);
    }
    // The sender's answer first: the delivery may start at once and queue for budget ahead of it.
    if (pending) spawn_offline_delivery(ctx, executor, std::move(*pending), *receiver);
    co_return sessions::HandlerResult();
  }

  if (blinded) {
    // The member is back on a new connection that has asked again: the blinded pair ends.
    identity_lock.reset();
    candidate_queue.reset();
    const std::optional<CircuitLeg> again = ctx.tables.circuits.get(packet.circuit_id);
    if (again && again->row.kind == AskKey::kBlind) {
      const BlindTag tag{again->row.tag};
      auto guard = co_await lock_pair(init_blind_locks(), tag.bytes);
      if (guard) {
        std::optional<BlindRow> row = ctx.tables.blind_pairs.remove_if(tag, [&](const BlindRow& r) {
          return r.circuit_a == packet.circuit_id || r.circuit_b == packet.circuit_id;
        });
        if (row) {
          teardown_circuit_pair(*row, ctx.tables, ctx.directory, std::nullopt, sender);
          MORVI_LOG_TRACE(target_log, "Blinded pair torn down: a member is back on a new connection");
        }
      }
    }
    send_error(ctx.directory, sender, protocol::ControlErrorCode::CircuitNotFound, circuit_not_found(packet.circuit_id));
    co_return sessions::HandlerResult();
  }

  // A mutual pair's member on a newer connection that has not resumed yet: hand it over.
  const std::optional<OfflineQueueFull> precheck =
      ctx.signaling.offline.queues
          .with_shared(target_identity,
                       [&](const sessions::OfflineQueue& q) {
                         return offline_caps_refusal(&q, packet.payload.size(), ctx.signaling.offline);
                       })
          .value_or(offline_caps_refusal(nullptr, packet.payload.size(), ctx.signaling.offline));
  identity_lock.reset();
  if (precheck) {
    metrics::record_rejection("queue_overflow");
    MORVI_LOG_DEBUG(target_log, "Offline queue full; refusing message");
    refuse_stored(ctx, sender, msg_id);
    co_return sessions::HandlerResult();
  }
  const std::size_t length = packet.payload.size();
  std::optional<protocol::WsMessage> handed_back = sessions::try_send_or_shed(
      *candidate_queue,
      protocol::UnifiedFrame{protocol::ControlMessage{control::SealedDelivery{packet.payload}}}.encode());
  candidate_queue.reset();
  if (!handed_back) {
    MORVI_LOG_TRACE(target_log, "Relay: handed a packet to a member that has not resumed");
    metrics::relay_packets_total().inc();
    metrics::relay_bytes_total().inc(static_cast<double>(length));
    send_message_ack(ctx, sender, msg_id);
    co_return sessions::HandlerResult();
  }
  handed_back.reset();
  MORVI_LOG_DEBUG(target_log, "Relay: hand-over to a member that has not resumed failed; re-queueing");
  std::size_t dropped = 0;
  std::optional<signaling::PendingDelivery> pending;
  std::optional<ClientId> receiver;
  {
    auto relock = co_await lock_identity(target_identity.bytes);
    std::vector<sessions::OfflineItem> item;
    item.push_back(sessions::OfflineItem{std::move(packet.payload), core::unix_now(), 0, false});
    dropped = signaling::requeue_salvaged_messages(target_identity, std::move(item), ctx.signaling.offline);
    receiver = resumed_holder(ctx, target_identity);
    if (receiver) pending = signaling::find_pending_for_identity(ctx.signaling.offline, target_identity);
  }
  if (dropped == 0) {
    send_message_ack(ctx, sender, msg_id);
  } else {
    refuse_stored(ctx, sender, msg_id);
  }
  if (pending) spawn_offline_delivery(ctx, executor, std::move(*pending), *receiver);
  co_return sessions::HandlerResult();
}


asio::awaitable<sessions::HandlerResult> route_relay_packet(CircuitContext& ctx, ClientId sender,
                                                            protocol::RelayPacket packet) {
  constexpr auto target_log = log_target::kCircuits;
  MORVI_LOG_TRACE(target_log, "Relay packet from {} for circuit {}", sessions::log_tag_id(sender),
                  sessions::log_tag_id(packet.circuit_id));
  const std::optional<CircuitLeg> leg = ctx.tables.circuits.get(packet.circuit_id);
  if (!leg) {
    MORVI_LOG_DEBUG(target_log, "Relay packet for unknown circuit");
    send_error(ctx.directory, sender, protocol::ControlErrorCode::CircuitNotFound, circuit_not_found(packet.circuit_id));
    co_return fail(Error("Unknown circuit"));
  }

  // The sender may be either side; the target is the other one.
  ClientId target_client{};
  IdentityTag target_identity;
  const protocol::RelayKeySchedule* sender_schedule = nullptr;
  const protocol::RelayKeySchedule* target_schedule = nullptr;
  CircuitId out_circuit{};
  if (sender == leg->owner_client) {
    target_client = leg->peer_client;
    target_identity = leg->peer_identity;
    sender_schedule = &leg->owner_schedule;
    target_schedule = &leg->peer_schedule;
    out_circuit = leg->peer_circuit;
  } else if (sender == leg->peer_client) {
    target_client = leg->owner_client;
    target_identity = leg->owner_identity;
    sender_schedule = &leg->peer_schedule;
    target_schedule = &leg->owner_schedule;
    out_circuit = packet.circuit_id;
  } else {
    co_return fail(Error("Client not in circuit"));
  }

  if (!protocol::relay_tag_matches(*sender_schedule, packet.circuit_id, packet.payload,
                                   packet.auth_tag)) {
    MORVI_LOG_DEBUG(target_log, "Relay packet failed authentication");
    co_return fail(Error("Authentication failed"));
  }
  MORVI_LOG_TRACE(target_log, "Relay auth verified for circuit {}", sessions::log_tag_id(packet.circuit_id));
  const RelayMessageId msg_id(packet.payload);
  MORVI_LOG_TRACE(target_log, "Relay: forwarding to target {} on circuit {}", sessions::log_tag_id(target_client),
                  sessions::log_tag_id(packet.circuit_id));

  // Direct forward to the target's connection.
  bool stored_after_overload = false;
  if (std::optional<sessions::OutboundSender> target_queue = outbound_of(ctx.clients, target_client)) {
    MORVI_LOG_TRACE(target_log, "Relay: rewriting circuit_id from {} to {} for target {}",
                    sessions::log_tag_id(packet.circuit_id), sessions::log_tag_id(out_circuit),
                    sessions::log_tag_id(target_client));
    // The sender's own cut ends the wait too: its connection is not torn down, nor its queue
    // salvaged, while this handler runs.
    const std::optional<sessions::OutboundSender> own = outbound_of(ctx.clients, sender);
    auto queued = co_await sessions::send_with_budget(*target_queue, relay_frame_for(packet, out_circuit, *target_schedule),
                                                      std::nullopt, ctx.settings.forward_budget_wait, nullptr,
                                                      own ? &own->cancel : nullptr);
    if (!queued && own && own->cancel.is_cancelled()) {
      // Not acknowledged, and nothing can be any more: its client sends it again.
      MORVI_LOG_DEBUG(target_log, "Relay: the sender's connection ended while its packet waited for room; dropped");
      co_return sessions::HandlerResult();
    }
    if (!queued && queued.error() != sessions::SendError::Overloaded) {
      // The target was cut: what it had been sent is filed for it first, in front of this
      // packet and within the caps before it.
      co_await sessions::await_salvage(*target_queue, kCutSalvageWait);
    }
    target_queue.reset();
    if (queued) {
      metrics::relay_packets_total().inc();
      metrics::relay_bytes_total().inc(static_cast<double>(packet.payload.size()));
      MORVI_LOG_TRACE(target_log, "Relay: forwarded {} bytes to target {}", packet.payload.size(),
                      sessions::log_tag_id(target_client));
      MORVI_LOG_TRACE(target_log, "Relayed packet via circuit {} (msg_id: {})", sessions::log_tag_id(packet.circuit_id),
                      sessions::log_tag_bytes(as_bytes(msg_id.text())));
      send_message_ack(ctx, sender, msg_id);
      co_return sessions::HandlerResult();
    }
    MORVI_LOG_DEBUG(target_log, "Relay: failed to forward to target {}: {}; storing offline",
                    sessions::log_tag_id(target_client), sessions::send_error_text(queued.error()));
    stored_after_overload = queued.error() == sessions::SendError::Overloaded;
  }

  co_return co_await route_to_absent_target(ctx, sender, std::move(packet), leg->row, target_client, target_identity,
                                           msg_id, stored_after_overload);
}

namespace {

// A relay packet where it lies in a received Binary message (type byte first): the same
// checks as RelayPacket::decode, without a copy. None when the body is not a whole packet.
struct RelayPacketView {
  CircuitId circuit_id{};
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  protocol::RelayTag auth_tag{};
  ByteView payload;
};

std::optional<RelayPacketView> view_relay_packet(ByteView message) {
  if (message.size() < 1 + protocol::kRelayHeaderSize) return std::nullopt;
  const ByteView body = message.subspan(1);
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < 8; ++i) length |= std::uint64_t{body[34 + i]} << (8 * i);
  if (length > body.size() - protocol::kRelayHeaderSize) return std::nullopt;
  RelayPacketView view;
  std::memcpy(view.circuit_id.data(), body.data(), view.circuit_id.size());
  view.kind = body[16];
  view.flags = static_cast<std::uint8_t>(body[17] & protocol::kRelayFlagMask);
  std::memcpy(view.auth_tag.data(), body.data() + 18, view.auth_tag.size());
  view.payload = body.subspan(protocol::kRelayHeaderSize, static_cast<std::size_t>(length));
  return view;
}

// The frame the receiving member gets: its circuit id and a tag under its key, the payload
// copied once, straight into the receiver's queue.
class ForwardFrame final : public sessions::FrameSource {
 public:
  ForwardFrame(const RelayPacketView& in, const CircuitId& out_circuit, const protocol::RelayTag& tag)
      : in_(in), out_circuit_(out_circuit), tag_(tag) {
    header_len_ = websocket::write_ws_frame_header(0x82, body_size(), std::nullopt, header_);
  }
  std::size_t body_size() const { return 1 + protocol::kRelayHeaderSize + in_.payload.size(); }
  std::size_t wire_size() const override { return header_len_ + body_size(); }
  protocol::WsMessageKind kind() const override { return protocol::WsMessageKind::Binary; }
  std::size_t write_to(std::uint8_t* out) const override {
    std::memcpy(out, header_.data(), header_len_);
    std::uint8_t* p = out + header_len_;
    *p++ = protocol::kFrameRelay;
    std::memcpy(p, out_circuit_.data(), out_circuit_.size());
    p += out_circuit_.size();
    *p++ = in_.kind;
    *p++ = in_.flags;
    std::memcpy(p, tag_.data(), tag_.size());
    p += tag_.size();
    const std::uint64_t n = in_.payload.size();
    for (std::size_t i = 0; i < 8; ++i) *p++ = static_cast<std::uint8_t>(n >> (8 * i));
    if (n > 0) std::memcpy(p, in_.payload.data(), in_.payload.size());
    return header_len_;
  }

 private:
  const RelayPacketView& in_;
  const CircuitId& out_circuit_;
  const protocol::RelayTag& tag_;
  std::array<std::uint8_t, websocket::kMaxFrameHeaderSize> header_{};
  std::size_t header_len_ = 0;
};

// The MessageAck frame for the sender, written straight into its queue.
class AckFrame final : public sessions::FrameSource {
 public:
  AckFrame(std::string_view id, std::uint64_t acked_at) : id_(id), acked_at_(acked_at) {
    header_len_ = websocket::write_ws_frame_header(0x82, message_ack_size(id_), std::nullopt, header_);
  }
  std::size_t wire_size() const override { return header_len_ + message_ack_size(id_); }
  protocol::WsMessageKind kind() const override { return protocol::WsMessageKind::Binary; }
  std::size_t write_to(std::uint8_t* out) const override {
    std::memcpy(out, header_.data(), header_len_);
    write_message_ack(out + header_len_, id_, acked_at_);
    return header_len_;
  }
  std::size_t payload_size() const { return message_ack_size(id_); }

 private:
  std::string_view id_;
  std::uint64_t acked_at_;
  std::array<std::uint8_t, websocket::kMaxFrameHeaderSize> header_{};
  std::size_t header_len_ = 0;
};

}  // namespace

sessions::RelayNow route_relay_packet_now(CircuitContext& ctx, const ClientId& sender, ByteView message,
                                          sessions::Outbox& sender_outbox) {
  const std::optional<RelayPacketView> packet = view_relay_packet(message);
  if (!packet) return {};

  // Under the leg's read lock: membership, the sender's tag and the receiver's tag.
  struct Route {
    bool ok = false;
    ClientId target{};
    CircuitId out_circuit{};
    protocol::RelayTag tag{};
  } route;
  (void)ctx.tables.circuits.with_shared(packet->circuit_id, [&](const CircuitLeg& leg) {
    const protocol::RelayKeySchedule* sender_schedule = nullptr;
    const protocol::RelayKeySchedule* target_schedule = nullptr;
    if (sender == leg.owner_client) {
      route.target = leg.peer_client;
      route.out_circuit = leg.peer_circuit;
      sender_schedule = &leg.owner_schedule;
      target_schedule = &leg.peer_schedule;
    } else if (sender == leg.peer_client) {
      route.target = leg.owner_client;
      route.out_circuit = packet->circuit_id;
      sender_schedule = &leg.peer_schedule;
      target_schedule = &leg.owner_schedule;
    } else {
      return;
    }
    if (!protocol::relay_tag_matches(*sender_schedule, packet->circuit_id, packet->payload, packet->auth_tag)) {
      return;
    }
    route.tag = protocol::relay_tag16(*target_schedule, route.out_circuit, packet->payload);
    route.ok = true;
  });
  // Unknown circuit, a stranger or a bad tag: the awaited path answers and logs those.
  if (!route.ok) return {};

  const ForwardFrame frame(*packet, route.out_circuit, route.tag);
  sessions::RelayNow served;
  (void)ctx.clients.with_shared(route.target, [&](const sessions::ClientHandle& h) {
    sessions::Outbox& receiver = *h.outbound.outbox;
    if (!sessions::try_queue_now(receiver, frame, frame.body_size())) return;
    served = {true, receiver.home(), reinterpret_cast<std::uintptr_t>(&receiver)};
  });
  // A receiver gone or without room right now: the awaited path waits, stores or refuses.
  if (!served.served) return {};

  constexpr auto target_log = log_target::kCircuits;
  MORVI_LOG_TRACE(target_log, "Relay packet from {} for circuit {}", sessions::log_tag_id(sender),
                  sessions::log_tag_id(packet->circuit_id));
  MORVI_LOG_TRACE(target_log, "Relay auth verified for circuit {}", sessions::log_tag_id(packet->circuit_id));
  MORVI_LOG_TRACE(target_log, "Relay: forwarding to target {} on circuit {}", sessions::log_tag_id(route.target),
                  sessions::log_tag_id(packet->circuit_id));
  MORVI_LOG_TRACE(target_log, "Relay: rewriting circuit_id from {} to {} for target {}",
                  sessions::log_tag_id(packet->circuit_id), sessions::log_tag_id(route.out_circuit),
                  sessions::log_tag_id(route.target));
  metrics::count_relayed(packet->payload.size());
  MORVI_LOG_TRACE(target_log, "Relay: forwarded {} bytes to target {}", packet->payload.size(),
                  sessions::log_tag_id(route.target));
  const RelayMessageId msg_id(packet->payload);
  const AckFrame ack(msg_id.text(), core::unix_now());
  (void)sessions::try_send_own_frame(sender_outbox, ack, ack.payload_size());
  MORVI_LOG_TRACE(target_log, "Relayed packet via circuit {} (msg_id: {})", sessions::log_tag_id(packet->circuit_id),
                  sessions::log_tag_bytes(as_bytes(msg_id.text())));
  return served;
}

}  // namespace morvi::circuits
