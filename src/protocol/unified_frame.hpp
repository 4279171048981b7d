#pragma once
// UnifiedFrame: every WebSocket message of a client connection, in both directions. This is
// the only code that knows the wire form: Text = one JSON envelope; Binary = one type byte
// (0x01 signaling JSON, 0x02 relay packet, 0x03 control message, 0x04 keepalive) and its
// body, with no length field of its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "protocol/control_message.hpp"
#include "protocol/keepalive_message.hpp"
#include "protocol/relay_packet.hpp"
#include "protocol/signaling_message.hpp"
#include "protocol/ws_message.hpp"

namespace morvi::protocol {

inline constexpr std::uint8_t kFrameSignaling = 0x01;
inline constexpr std::uint8_t kFrameRelay = 0x02;
inline constexpr std::uint8_t kFrameControl = 0x03;
inline constexpr std::uint8_t kFrameKeepalive = 0x04;

// Why a received message is not a frame. text() is the fixed text of the kind alone; the
// detail (the body reader's own words) is kept for DEBUG lines only.
class FrameDecodeError {
 public:
  enum class Kind : std::uint8_t {
    EmptyFrame,
    UnknownFrameType,
    InvalidJson,
    InvalidRelayPacket,
    InvalidControlMessage,
    InvalidKeepalive,
    UnsupportedMessageType,
  };

  FrameDecodeError(Kind kind, std::string detail = {}, std::uint8_t type_byte = 0)
      : kind_(kind), detail_(std::move(detail)), type_byte_(type_byte) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The frame type byte an UnknownFrameType carries.
  std::uint8_t type_byte() const { return type_byte_; }
  // "empty frame", "unknown frame type", "invalid json", "invalid relay packet",
  // "invalid control message", "invalid keepalive message", "unsupported message type".
  std::string_view text() const;

 private:
  Kind kind_;
  std::string detail_;
  std::uint8_t type_byte_;
};

struct UnifiedFrame {
  using Body = std::variant<SignalingMessage, RelayPacket, ControlMessage, KeepaliveMessage>;
  Body body;

  // Decodes one received message; every malformed input is a FrameDecodeError, never a
  // crash. Bytes after a complete binary body are ignored; JSON bodies refuse anything but
  // white space after the value. Logs under morvi_server::protocol::unified.
  static Result<UnifiedFrame, FrameDecodeError> decode(const WsMessage& message);
  // The Binary form alone (type byte and body), as salvage and the writer hold it.
  static Result<UnifiedFrame, FrameDecodeError> decode_binary(ByteView message);

  // Signaling frames become Text messages, the others Binary ones.
  WsMessage encode() const;

  bool operator==(const UnifiedFrame&) const = default;
};

}  // namespace morvi::protocol
