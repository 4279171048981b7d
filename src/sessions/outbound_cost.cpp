#include "sessions/outbound_cost.hpp"

#include <algorithm>

namespace morvi::sessions {

namespace {

// Per-message overhead charged to the inbound limiter: keeps floods of tiny messages costly.
constexpr std::uint64_t kInboundMessageOverhead = 256;

std::uint64_t raw_weight(const WsMessage& message) {
  struct Visitor {
    std::uint64_t operator()(const ws::Text& m) const { return m.data.size(); }
    std::uint64_t operator()(const ws::Binary& m) const { return m.data.size(); }
    std::uint64_t operator()(const ws::Ping& m) const { return m.data.size(); }
    std::uint64_t operator()(const ws::Pong& m) const { return m.data.size(); }
    std::uint64_t operator()(const ws::Close& m) const { return m.frame ? m.frame->reason.size() : 0; }
    std::uint64_t operator()(const ws::RawFrame& m) const {
      return m.payload.size() + ws_frame_header_size(m.payload.size(), m.mask.has_value());
    }
  };
  return std::visit(Visitor{}, message);
}

}  // namespace

std::uint64_t outbound_cost(const WsMessage& message) {
  return std::clamp<std::uint64_t>(raw_weight(message), 1, kConnectionBudgetBytes);
}

std::uint64_t write_buffer_cost(const WsMessage& message) { return raw_weight(message); }

std::uint64_t inbound_rate_charge(const WsMessage& message) {
  return raw_weight(message) + kInboundMessageOverhead;
}

}  // namespace morvi::sessions
