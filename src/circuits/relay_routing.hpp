#pragma once
// route_relay_packet: one relay packet from one member of a pair. The packet is checked with
// the sender's leg key, re-tagged under the peer's key and queued on the peer's connection;
// when the peer cannot take it, it goes to the peer identity's newer connection, or into the
// peer's offline queue, or (a blinded pair whose member came back elsewhere) the pair ends.
// The sender gets MessageAck when the packet went out or was stored, an Error when not.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "circuits/circuit_context.hpp"
#include "protocol/relay_packet.hpp"
#include "sessions/session_context.hpp"

namespace morvi::circuits {

// Failures (the connection stays open): "Unknown circuit" (the sender got Error code 3),
// "Client not in circuit" and "Authentication failed" (nothing sent to anyone).
boost::asio::awaitable<sessions::HandlerResult> route_relay_packet(CircuitContext& ctx, ClientId sender,
                                                                   protocol::RelayPacket packet);

// The relay's synchronous path (SessionHandlers::relay_now): serves a well-formed packet of a
// live circuit whose receiver has room right now, with the same outcome, counters and log
// lines as route_relay_packet, the acknowledgement going into the sender's own outbox. Takes
// no lock of the pair tables and allocates nothing. Not served, having done nothing, whenever
// the packet needs more than that (unknown circuit, stranger, bad tag, receiver gone or full):
// route_relay_packet then serves it.
sessions::RelayNow route_relay_packet_now(CircuitContext& ctx, const ClientId& sender, ByteView message,
                                          sessions::Outbox& sender_outbox);

// The id acknowledged for a payload: the hex of bytes 1..16 when it is at least 162 bytes
// long and starts with 2, else a fresh random UUID. Held in place: no allocation per packet.
class RelayMessageId {
 public:
  explicit RelayMessageId(ByteView payload);
  std::string_view text() const { return {chars_, size_}; }

 private:
  char chars_[36];
  std::size_t size_ = 0;
};
std::string relay_message_id(ByteView payload);

// The Control frame of MessageAck with `id`, two empty texts and `acked_at`, written in one
// buffer.
protocol::WsMessage message_ack_frame(std::string_view id, std::uint64_t acked_at);

inline constexpr std::size_t kMessageIdPayloadMin = 162;
inline constexpr std::uint8_t kMessageIdMarker = 2;

// Why the offline caps refused a payload.
enum class OfflineQueueFull { RecipientFull, TotalFull };
std::string_view offline_queue_full_name(OfflineQueueFull reason);

// The offline caps for one payload of `length` bytes against one identity's queue (its
// messages waiting, taken by a delivery or held on their way to its connection): 1000
// messages, 500 of exactly 1226 bytes for a payload of that size, the per-recipient bytes;
// then the relay-wide bytes (checked, not reserved). None when all pass.
std::optional<OfflineQueueFull> offline_caps_refusal(const sessions::OfflineQueue* queue, std::size_t length,
                                                     const signaling::OfflineTables& tables);

// Stores one relayed payload for `identity` under the caps (the relay-wide bytes reserved in
// one compare-and-swap loop); none when stored. Leaves no empty queue behind. The caller
// holds the identity's lock.
std::optional<OfflineQueueFull> store_offline_packet(signaling::OfflineTables& tables, const IdentityTag& identity,
                                                     Bytes payload, std::uint64_t now_unix);

}  // namespace morvi::circuits
