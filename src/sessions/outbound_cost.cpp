#include "sessions/outbound_cost.hpp"

#include <algorithm>

namespace morvi::sessions {

namespace {

std::uint64_t raw_weight(const protocol::WsMessage& message) {
  // A RawFrame's data is already the whole frame: payload, header and mask.
  return message.kind == protocol::WsMessageKind::Close ? websocket::close_reason_length(message) : message.data.size();
}

}  // namespace

std::uint64_t outbound_cost(const protocol::WsMessage& message) {
  return std::clamp<std::uint64_t>(raw_weight(message), 1, kConnectionBudgetBytes);
}

std::uint64_t write_buffer_cost(const protocol::WsMessage& message) { return raw_weight(message); }

}  // namespace morvi::sessions
