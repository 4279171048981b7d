#include "sessions/outbound_cost.hpp"

#include <algorithm>

namespace morvi::sessions {

namespace {

// Per-message overhead charged to the inbound limiter: keeps floods of tiny messages costly.
constexpr std::uint64_t kInboundMessageOverhead = 256;

std::uint64_t raw_weight(const protocol::WsMessage& message) {
  // A RawFrame's data is already the whole frame: payload, header and mask.
  return message.kind == protocol::WsMessageKind::Close ? websocket::close_reason_length(message) : message.data.size();
}

}  // namespace

std::uint64_t outbound_cost(const protocol::WsMessage& message) {
  return std::clamp<std::uint64_t>(raw_weight(message), 1, kConnectionBudgetBytes);
}

std::uint64_t write_buffer_cost(const protocol::WsMessage& message) { return raw_weight(message); }

std::uint64_t inbound_rate_charge(const protocol::WsMessage& message) {
  return raw_weight(message) + kInboundMessageOverhead;
}

}  // namespace morvi::sessions
