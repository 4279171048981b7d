/*
 * Converts between WebSocket messages and the variant held by UnifiedFrame. On the way in, decode
 * picks a path by message kind: Text goes straight to the JSON reader, while Binary goes to
 * decode_binary, which takes off the type byte and picks the body reader from it. A body reader's
 * failure is wrapped in a FrameDecodeError, so callers handle one error type. On the way out,
 * encode visits the variant. No state is kept between calls.
 */
#include "protocol/unified_frame.hpp"

#include "base/log.hpp"

namespace morvi::protocol {

// The switch has no default label, so a compiler can warn when a new Kind lacks its text; the
// final return only serves a value outside the enumerators.
std::string_view FrameDecodeError::text() const {
  switch (kind_) {
    case Kind::EmptyFrame: return "empty frame";
    case Kind::UnknownFrameType: return "unknown frame type";
    case Kind::InvalidJson: return "invalid json";
    case Kind::InvalidRelayPacket: return "invalid relay packet";
    case Kind::InvalidControlMessage: return "invalid control message";
    case Kind::InvalidKeepalive: return "invalid keepalive message";
    case Kind::UnsupportedMessageType: return "unsupported message type";
  }
  return "unknown frame type";
}

namespace {

using Error = FrameDecodeError;
using Kind = FrameDecodeError::Kind;
constexpr auto kTarget = log_target::kUnified;

// Shared by the Text path and binary type 0x01, so bad JSON gives InvalidJson whichever way it
// came.
Result<UnifiedFrame, Error> signaling_from(Result<SignalingMessage, json::JsonError> parsed) {
  if (!parsed) return fail(Error(Kind::InvalidJson, parsed.error().to_string()));
  return UnifiedFrame{std::move(parsed).value()};
}

}  // namespace

Result<UnifiedFrame, FrameDecodeError> UnifiedFrame::decode(const WsMessage& message) {
  switch (message.kind) {
    case WsMessageKind::Text:
      return signaling_from(SignalingMessage::from_json(message.text_view()));
    case WsMessageKind::Binary:
      return decode_binary(message.data);
    case WsMessageKind::Ping:
    case WsMessageKind::Pong:
    case WsMessageKind::Close:
    case WsMessageKind::RawFrame:
      // These kinds carry no frame, so they leave the switch for the UnsupportedMessageType
      // failure below.
      break;
  }
  return fail(Error(Kind::UnsupportedMessageType));
}

Result<UnifiedFrame, FrameDecodeError> UnifiedFrame::decode_binary(ByteView message) {
  // Must come before message[0] and subspan(1), which both need at least one byte.
  if (message.empty()) {
    MORVI_LOG_DEBUG(kTarget, "UnifiedFrame::decode: Empty binary frame received");
    return fail(Error(Kind::EmptyFrame));
  }
  const std::uint8_t type = message[0];
  // May be empty: the single byte 0x02 passes this point and hands RelayPacket::decode a body of
  // no bytes.
  const ByteView body = message.subspan(1);
  MORVI_LOG_TRACE(kTarget, "UnifiedFrame::decode: frame_type=0x{:02x}", type);
  switch (type) {
    case kFrameSignaling:
      MORVI_LOG_TRACE(kTarget, "UnifiedFrame::decode: Decoding SIGNALING frame over binary (0x01)");
      return signaling_from(SignalingMessage::from_json_bytes(body));
    case kFrameRelay: {
      MORVI_LOG_TRACE(kTarget, "UnifiedFrame::decode: Decoding RELAY frame (0x02)");
      auto packet = RelayPacket::decode(body);
      if (!packet) {
        // Held in a local because it is used twice: the log line has to read it before it is moved
        // into the error.
        std::string detail = packet.error().to_string();
        MORVI_LOG_DEBUG(kTarget, "UnifiedFrame::decode: Failed to decode RELAY packet: {}", detail);
        return fail(Error(Kind::InvalidRelayPacket, std::move(detail)));
      }
      MORVI_LOG_TRACE(kTarget, "UnifiedFrame::decode: RELAY packet decoded successfully");
      return UnifiedFrame{std::move(packet).value()};
    }
    case kFrameControl: {
      MORVI_LOG_TRACE(kTarget, "UnifiedFrame::decode: Decoding CONTROL frame (0x03)");
      auto control = decode_control_message(body);
      if (!control) {
        std::string detail = control.error().to_string();
        MORVI_LOG_DEBUG(kTarget, "UnifiedFrame::decode: Failed to decode CONTROL message: {}", detail);
        return fail(Error(Kind::InvalidControlMessage, std::move(detail)));
      }
      MORVI_LOG_TRACE(kTarget, "UnifiedFrame::decode: CONTROL message decoded successfully");
      return UnifiedFrame{std::move(control).value()};
    }
    case kFrameKeepalive: {
      MORVI_LOG_TRACE(kTarget, "UnifiedFrame::decode: Decoding KEEPALIVE frame (0x04)");
      auto keepalive = decode_keepalive_message(body);
      if (!keepalive) return fail(Error(Kind::InvalidKeepalive, keepalive.error().to_string()));
      return UnifiedFrame{std::move(keepalive).value()};
    }
    case 0x05:
      // Reserved: refused without a line of its own.
      return fail(Error(Kind::UnknownFrameType, {}, type));
    default:
      MORVI_LOG_DEBUG(kTarget, "UnifiedFrame::decode: Unknown frame type: 0x{:02x}", type);
      return fail(Error(Kind::UnknownFrameType, {}, type));
  }
}

WsMessage UnifiedFrame::encode() const {
  // One overload for each alternative of Body; std::visit needs a match for every one.
  struct Encoder {
    // Signaling that arrived as binary 0x01 also leaves as Text, without a type byte.
    WsMessage operator()(const SignalingMessage& message) const { return WsMessage::text(message.to_json()); }
    WsMessage operator()(const RelayPacket& packet) const {
      Bytes out;
      // The extra 1 is the type byte: a 100-byte packet reserves 101. That byte goes in first
      // because decode_binary reads it at index 0.
      out.reserve(1 + packet.encoded_size());
      out.push_back(kFrameRelay);
      packet.encode_to(out);
      return WsMessage::binary(std::move(out));
    }
    WsMessage operator()(const ControlMessage& control) const {
      // Here the body encoder is given the type byte as a prefix, so nothing is pushed separately.
      static constexpr std::uint8_t kPrefix[] = {kFrameControl};
      return WsMessage::binary(encode_control_message(control, kPrefix));
    }
    WsMessage operator()(const KeepaliveMessage& keepalive) const {
      static constexpr std::uint8_t kPrefix[] = {kFrameKeepalive};
      return WsMessage::binary(encode_keepalive_message(keepalive, kPrefix));
    }
  };
  return std::visit(Encoder{}, body);
}

}  // namespace morvi::protocol
