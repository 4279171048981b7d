#pragma once
// What one WebSocket message weighs in the three places that count bytes: the outbound
// budgets (per connection and relay-wide), the writer's buffer charge, and the inbound
// byte-rate limiter.

#include <cstdint>

#include "websocket/ws_frame.hpp"

namespace morvi::sessions {

// Per-connection outbound budget; also the most one queued item may hold.
inline constexpr std::uint64_t kConnectionBudgetBytes = 16'777'216;
// Outbound queue depth per connection.
inline constexpr std::size_t kOutboundQueueCapacity = 256;
// Places beyond that depth for the connection's own frames (try_send_own_frame): its replies
// to what it read and its keepalive Ping never find its queue full of what others queued for
// it. The connection stops reading before its own replies could overflow this room (see
// kOwnReplyReserve), so a client that sends but never reads holds at most this many frames
// more than the queue's depth.
inline constexpr std::size_t kOwnFrameRoom = 32;
// Own frames that must stay free for the connection to read its next message: that message's
// replies (a few at most: an answer, a closing notice, a Close) and one keepalive Ping.
inline constexpr std::size_t kOwnReplyReserve = 8;

// Budget cost of a queued message: payload length (Close: reason length; no close frame: 1;
// raw frame: payload plus header and mask), at least 1 and at most 16 MiB.
std::uint64_t outbound_cost(const protocol::WsMessage& message);

// The writer's buffer charge of an outgoing message: as outbound_cost, but without the
// floor of 1 or the 16 MiB ceiling (a Close without close frame weighs 0).
std::uint64_t write_buffer_cost(const protocol::WsMessage& message);

// Bytes charged to the inbound byte-rate limiter for one received message of `kind` whose data
// is `data_size` bytes: its payload (Close: the reason) plus 256; a raw frame also counts its
// header and mask. Inline: the read loop charges every message it takes.
inline std::uint64_t inbound_rate_charge(protocol::WsMessageKind kind, std::uint64_t data_size) {
  // Per-message overhead: keeps floods of tiny messages costly.
  constexpr std::uint64_t kOverhead = 256;
  if (kind == protocol::WsMessageKind::Close) return (data_size >= 2 ? data_size - 2 : 0) + kOverhead;
  return data_size + kOverhead;
}
inline std::uint64_t inbound_rate_charge(const protocol::WsMessage& message) {
  return inbound_rate_charge(message.kind, message.data.size());
}

}  // namespace morvi::sessions
