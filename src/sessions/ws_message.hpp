#pragma once
// One WebSocket message as the session reads it and as the outbound queue carries it. The
// server side of the protocol is our own (ws_frame, ws_inbound, ws_handshake): the session
// needs every control frame routed through the connection's one writer, which a library
// that answers pings and closes from inside its read path cannot give.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.hpp"

namespace morvi::sessions {

// The status code and reason of a Close that carries a close frame.
struct CloseFrame {
  std::uint16_t code = 1000;
  std::string reason;
  bool operator==(const CloseFrame&) const = default;
};

namespace ws {

struct Text {
  std::string data;
  bool operator==(const Text&) const = default;
};
struct Binary {
  Bytes data;
  bool operator==(const Binary&) const = default;
};
struct Ping {
  Bytes data;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  Bytes data;
  bool operator==(const Pong&) const = default;
};
// A Close; without `frame` its payload is empty (no status code).
struct Close {
  std::optional<CloseFrame> frame;
  bool operator==(const Close&) const = default;
};
// A frame written exactly as given: its first header byte (FIN, RSV bits, opcode), an
// optional masking key, and the payload (already masked when a key is given).
struct RawFrame {
  std::uint8_t first_byte = 0x82;
  std::optional<ByteArray<4>> mask;
  Bytes payload;
  bool operator==(const RawFrame&) const = default;
};

}  // namespace ws

using WsMessage = std::variant<ws::Text, ws::Binary, ws::Ping, ws::Pong, ws::Close, ws::RawFrame>;

// Header size of a frame with `payload_len` bytes: 2 below 126, 4 below 65536, else 10;
// plus 4 with a masking key.
constexpr std::uint64_t ws_frame_header_size(std::uint64_t payload_len, bool masked) {
  const std::uint64_t base = payload_len < 126 ? 2 : (payload_len < 65536 ? 4 : 10);
  return base + (masked ? 4 : 0);
}

inline bool is_close(const WsMessage& message) { return std::holds_alternative<ws::Close>(message); }

}  // namespace morvi::sessions
