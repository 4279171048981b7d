#pragma once
// RFC 6455 frame headers: reading the header a client sent and writing the header of a
// server frame, and the control messages the server answers with. Pure functions over
// bytes; the session's stream code lives elsewhere.
//
// The server side of the WebSocket protocol is our own (ws_frame, ws_inbound, ws_handshake):
// the session needs every control frame routed through the connection's one writer, which a
// library that answers pings and closes from inside its read path cannot give. The data of
// each kind of protocol::WsMessage:
//   Text, Binary, Ping, Pong: the payload;
//   Close: the close payload as on the wire (empty: no close frame; else the 16-bit status
//          code, big-endian, then the reason);
//   RawFrame: the whole frame exactly as it is to be written (header, mask, payload).

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/ws_message.hpp"

namespace morvi::websocket {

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

namespace ws_opcode {
inline constexpr std::uint8_t kContinuation = 0x0;
inline constexpr std::uint8_t kText = 0x1;
inline constexpr std::uint8_t kBinary = 0x2;
inline constexpr std::uint8_t kClose = 0x8;
inline constexpr std::uint8_t kPing = 0x9;
inline constexpr std::uint8_t kPong = 0xA;
}  // namespace ws_opcode

// Control frames carry at most this much payload (RFC 6455 section 5.5).
inline constexpr std::uint64_t kMaxControlPayload = 125;
// The longest header a frame can have: 2 + 8 length bytes + 4 mask bytes.
inline constexpr std::size_t kMaxFrameHeaderSize = 14;

struct WsFrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  ByteArray<4> mask{};
  std::uint64_t payload_len = 0;
  std::size_t header_len = 0;  // bytes of the header, mask included
};

enum class WsFrameError {
  ReservedBits,       // RSV1-3 set: no extension was negotiated
  UnknownOpcode,      // 0x3-0x7, 0xB-0xF
  Unmasked,           // client frames must be masked
  ControlTooLong,     // control payload above 125 bytes
  ControlFragmented,  // control frame without FIN
  NonMinimalLength,   // a 16- or 64-bit length that fits a shorter form
  LengthTooLarge,     // 64-bit length with its top bit set
};

// The error's text ("reserved bits set", ...), used in "WebSocket error: {}".
std::string_view ws_frame_error_text(WsFrameError error);

// Reads the frame header at the front of `bytes`; none when more bytes are needed.
Result<std::optional<WsFrameHeader>, WsFrameError> parse_client_frame_header(ByteView bytes);

// XORs `data` in place with `mask`, starting at mask position `offset` % 4.
void apply_ws_mask(std::span<std::uint8_t> data, const ByteArray<4>& mask, std::uint64_t offset = 0);

// The header of a frame: `first_byte` (FIN, RSV, opcode), the length in its shortest form,
// then the mask when given. Returns the bytes written into `out` (at most 14).
std::size_t write_ws_frame_header(std::uint8_t first_byte, std::uint64_t payload_len,
                                  const std::optional<ByteArray<4>>& mask,
                                  std::span<std::uint8_t, kMaxFrameHeaderSize> out);
// A header written by write_ws_frame_header, read back from the front of `bytes`: nothing is
// checked, the bytes being this server's own; none when they hold less than the whole header.
std::optional<WsFrameHeader> read_written_frame_header(ByteView bytes);

// The complete unmasked server frame of a message (a RawFrame as given), header and
// payload in one buffer. A Close reason is cut to fit 123 bytes on a character boundary.
Bytes encode_server_frame(const WsMessage& message);
// The header alone (empty for a RawFrame, whose data is the whole frame); the payload
// follows it unchanged except for a cut Close reason (see close_payload_length).
std::size_t write_server_frame_header(const WsMessage& message, std::span<std::uint8_t, kMaxFrameHeaderSize> out);
// How many bytes of a Close's data are sent (all but a reason cut to 123 bytes).
std::size_t close_payload_length(const WsMessage& close);

}  // namespace morvi::websocket
