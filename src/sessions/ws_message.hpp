#pragma once
// The session's view of protocol::WsMessage. The server side of the WebSocket protocol is
// our own (ws_frame, ws_inbound, ws_handshake): the session needs every control frame
// routed through the connection's one writer, which a library that answers pings and
// closes from inside its read path cannot give. The data of each kind:
//   Text, Binary, Ping, Pong: the payload;
//   Close: the close payload as on the wire (empty: no close frame; else the 16-bit status
//          code, big-endian, then the reason);
//   RawFrame: the whole frame exactly as it is to be written (header, mask, payload).

#include <cstdint>
#include <string_view>

#include "protocol/ws_message.hpp"

namespace morvi::sessions {

using protocol::WsMessage;
using protocol::WsMessageKind;

// A Close without a close frame, or with `code` and `reason`.
WsMessage ws_close();
WsMessage ws_close(std::uint16_t code, std::string_view reason);
WsMessage ws_pong(ByteView payload);

// Length of a Close's reason text (0 without a close frame).
inline std::uint64_t close_reason_length(const WsMessage& close) {
  return close.data.size() >= 2 ? close.data.size() - 2 : 0;
}

// Header size of a frame with `payload_len` bytes: 2 below 126, 4 below 65536, else 10;
// plus 4 with a masking key.
constexpr std::uint64_t ws_frame_header_size(std::uint64_t payload_len, bool masked) {
  const std::uint64_t base = payload_len < 126 ? 2 : (payload_len < 65536 ? 4 : 10);
  return base + (masked ? 4 : 0);
}

inline bool is_close(const WsMessage& message) { return message.kind == WsMessageKind::Close; }

}  // namespace morvi::sessions
