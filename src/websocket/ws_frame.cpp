/*
 * Translates between WebSocket frame bytes and the header and message values used by the rest of
 * the program. Reading has two paths: a strict one for client frames, which tells incomplete input
 * apart from a violation, and an unchecked one for headers this side wrote itself. Writing goes
 * from a message through its first byte and payload length to a header of at most 14 bytes, with
 * the payload appended when a whole frame is wanted. No function keeps state between calls, so a
 * caller that unmasks a payload in pieces must pass the running offset itself.
 */
#include "websocket/ws_frame.hpp"

#include <array>
#include <cstring>

namespace morvi::websocket {

std::string_view ws_frame_error_text(WsFrameError error) {
  switch (error) {
    case WsFrameError::ReservedBits: return "reserved bits set";
    case WsFrameError::UnknownOpcode: return "unknown opcode";
    case WsFrameError::Unmasked: return "unmasked client frame";
    case WsFrameError::ControlTooLong: return "control frame too long";
    case WsFrameError::ControlFragmented: return "fragmented control frame";
    case WsFrameError::NonMinimalLength: return "payload length not in its shortest form";
    case WsFrameError::LengthTooLarge: return "payload length too large";
  }
  return "frame error";
}

// There are three outcomes: a failure is a violation, an empty optional means the header is still
// incomplete, and a value is a complete header. Nothing is remembered when bytes run out, so the
// caller passes the same bytes again with more behind them.
Result<std::optional<WsFrameHeader>, WsFrameError> parse_client_frame_header(ByteView bytes) {
  using Out = std::optional<WsFrameHeader>;
  // The first two bytes are enough for the bit, opcode and mask checks below, so those violations
  // are reported without waiting for the rest of the header.
  if (bytes.size() < 2) return Out{};
  WsFrameHeader h;
  const std::uint8_t b0 = bytes[0];
  const std::uint8_t b1 = bytes[1];
  h.fin = (b0 & 0x80) != 0;
  if ((b0 & 0x70) != 0) return fail(WsFrameError::ReservedBits);
  h.opcode = b0 & 0x0F;
  // Bit 3 of the opcode separates control frames (0x8 and up) from data frames.
  const bool control = (h.opcode & 0x08) != 0;
  switch (h.opcode) {
    case ws_opcode::kContinuation:
    case ws_opcode::kText:
    case ws_opcode::kBinary:
    case ws_opcode::kClose:
    case ws_opcode::kPing:
    case ws_opcode::kPong:
      break;
    default:
      return fail(WsFrameError::UnknownOpcode);
  }
  h.masked = (b1 & 0x80) != 0;
  if (!h.masked) return fail(WsFrameError::Unmasked);
  if (control && !h.fin) return fail(WsFrameError::ControlFragmented);
  const std::uint8_t len7 = b1 & 0x7F;
  std::size_t pos = 2;
  // Values 0 to 125 are the length itself, 126 announces a 16-bit length and 127 a 64-bit one,
  // both big-endian. For example, 126 followed by 0x01 0x2C gives 300.
  if (len7 < 126) {
    h.payload_len = len7;
  } else if (len7 == 126) {
    if (bytes.size() < pos + 2) return Out{};
    h.payload_len = (std::uint64_t{bytes[2]} << 8) | bytes[3];
    pos += 2;
    if (h.payload_len < 126) return fail(WsFrameError::NonMinimalLength);
  } else {
    if (bytes.size() < pos + 8) return Out{};
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | bytes[2 + i];
    pos += 8;
    if ((n >> 63) != 0) return fail(WsFrameError::LengthTooLarge);
    // 65535 still fits the 16-bit form, so the 64-bit form is accepted from 65536 on.
    if (n < 65536) return fail(WsFrameError::NonMinimalLength);
    h.payload_len = n;
  }
  // Checked before the mask is awaited, so an oversized control frame fails as soon as its length
  // is known.
  if (control && h.payload_len > kMaxControlPayload) return fail(WsFrameError::ControlTooLong);
  if (bytes.size() < pos + 4) return Out{};
  std::memcpy(h.mask.data(), bytes.data() + pos, 4);
  pos += 4;
  h.header_len = pos;
  return Out{h};
}

void apply_ws_mask(std::span<std::uint8_t> data, const ByteArray<4>& mask, std::uint64_t offset) {
  // Only the position within the four mask bytes matters, so a payload unmasked in pieces gives
  // the same result as one unmasked at once, provided `offset` counts the payload bytes already
  // done.
  const std::size_t shift = static_cast<std::size_t>(offset % 4);
  // Every payload byte passes here: eight at a time with the mask repeated into a word (the
  // compiler widens the loop further), the rest one by one.
  std::uint8_t rotated[8];
  // With offset 5 the shift is 1, and the eight bytes are mask[1], mask[2], mask[3], mask[0] and
  // the same again. Eight is a multiple of four, so the same word fits each step of the loop.
  for (std::size_t i = 0; i < 8; ++i) rotated[i] = mask[(i + shift) & 3];
  std::uint64_t word_mask;
  // Mask and data are both loaded by memcpy, so byte order cancels out and `data` needs no
  // alignment.
  std::memcpy(&word_mask, rotated, sizeof word_mask);
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data.data() + i, sizeof word);
    word ^= word_mask;
    std::memcpy(data.data() + i, &word, sizeof word);
  }
  // `i` is a multiple of 8 when this loop starts, so `i & 7` carries on at the right mask byte.
  for (; i < data.size(); ++i) data[i] ^= rotated[i & 7];
}

std::optional<WsFrameHeader> read_written_frame_header(ByteView bytes) {
  if (bytes.size() < 2) return std::nullopt;
  WsFrameHeader h;
  h.fin = (bytes[0] & 0x80) != 0;
  h.opcode = bytes[0] & 0x0F;
  h.masked = (bytes[1] & 0x80) != 0;
  const std::uint8_t len7 = bytes[1] & 0x7F;
  const std::size_t extended = len7 == 127 ? 8 : len7 == 126 ? 2 : 0;
  std::size_t pos = 2 + extended;
  // The extended length and the mask are both covered by this one test, so the reads below stay
  // inside `bytes`.
  if (bytes.size() < pos + (h.masked ? 4 : 0)) return std::nullopt;
  h.payload_len = extended == 0 ? len7 : 0;
  // Runs zero times for a short length, which leaves len7 in place; otherwise it builds the
  // big-endian value from zero.
  for (std::size_t i = 0; i < extended; ++i) h.payload_len = h.payload_len << 8 | bytes[2 + i];
  if (h.masked) {
    std::memcpy(h.mask.data(), bytes.data() + pos, 4);
    pos += 4;
  }
  h.header_len = pos;
  return h;
}

std::size_t write_ws_frame_header(std::uint8_t first_byte, std::uint64_t payload_len,
                                  const std::optional<ByteArray<4>>& mask,
                                  std::span<std::uint8_t, kMaxFrameHeaderSize> out) {
  const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
  std::size_t n = 0;
  out[n++] = first_byte;
  if (payload_len < 126) {
    // A length below 126 leaves the top bit free, so the mask bit can share the byte.
    out[n++] = static_cast<std::uint8_t>(mask_bit | payload_len);
  } else if (payload_len < 65536) {
    out[n++] = static_cast<std::uint8_t>(mask_bit | 126);
    out[n++] = static_cast<std::uint8_t>(payload_len >> 8);
    out[n++] = static_cast<std::uint8_t>(payload_len);
  } else {
    out[n++] = static_cast<std::uint8_t>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<std::uint8_t>(payload_len >> shift);
  }
  if (mask) {
    std::memcpy(out.data() + n, mask->data(), 4);
    n += 4;
  }
  return n;
}

// The byte at index 125 is the first one dropped. If it continues a character, the cut moves back
// to that character's lead byte: a three-byte character at 124 to 126 gives 124. The floor of 2
// keeps the status code whole.
std::size_t close_payload_length(const WsMessage& close) {
  const std::size_t n = close.data.size();
  if (n <= kMaxControlPayload) return n;
  // Cut the reason on a character boundary so the peer still reads valid UTF-8.
  std::size_t end = kMaxControlPayload;
  while (end > 2 && (close.data[end] & 0xC0) == 0x80) --end;
  return end;
}

namespace {

std::uint8_t first_byte_of(WsMessageKind kind) {
  constexpr std::uint8_t kFin = 0x80;
  switch (kind) {
    case WsMessageKind::Text: return kFin | ws_opcode::kText;
    case WsMessageKind::Binary: return kFin | ws_opcode::kBinary;
    case WsMessageKind::Ping: return kFin | ws_opcode::kPing;
    case WsMessageKind::Pong: return kFin | ws_opcode::kPong;
    case WsMessageKind::Close: return kFin | ws_opcode::kClose;
    case WsMessageKind::RawFrame: break;
  }
  // Reached for a RawFrame, which has no first byte of its own; write_server_frame_header returns
  // before asking for one.
  return 0;
}

std::size_t payload_length(const WsMessage& message) {
  return message.kind == WsMessageKind::Close ? close_payload_length(message) : message.data.size();
}

}  // namespace

std::size_t write_server_frame_header(const WsMessage& message, std::span<std::uint8_t, kMaxFrameHeaderSize> out) {
  if (message.kind == WsMessageKind::RawFrame) return 0;
  // The length passed is the one after a Close has been cut, so a caller that sends the payload
  // separately must send exactly close_payload_length bytes of a Close.
  return write_ws_frame_header(first_byte_of(message.kind), payload_length(message), std::nullopt, out);
}

Bytes encode_server_frame(const WsMessage& message) {
  std::array<std::uint8_t, kMaxFrameHeaderSize> head{};
  const std::size_t head_len = write_server_frame_header(message, head);
  const std::size_t body_len = message.kind == WsMessageKind::RawFrame ? message.data.size() : payload_length(message);
  Bytes out;
  out.reserve(head_len + body_len);
  out.insert(out.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(head_len));
  out.insert(out.end(), message.data.begin(), message.data.begin() + static_cast<std::ptrdiff_t>(body_len));
  return out;
}

WsMessage ws_close() { return WsMessage{WsMessageKind::Close, {}}; }

// The reason is stored in full here and shortened only when the frame is encoded. The code goes in
// high byte first: 1000 becomes 0x03 0xE8.
WsMessage ws_close(std::uint16_t code, std::string_view reason) {
  Bytes data;
  data.reserve(2 + reason.size());
  data.push_back(static_cast<std::uint8_t>(code >> 8));
  data.push_back(static_cast<std::uint8_t>(code));
  data.insert(data.end(), reason.begin(), reason.end());
  return WsMessage{WsMessageKind::Close, std::move(data)};
}

// Copies the payload, so the reply stays valid after the ping's buffer is reused.
WsMessage ws_pong(ByteView payload) { return WsMessage{WsMessageKind::Pong, Bytes(payload.begin(), payload.end())}; }

}  // namespace morvi::websocket
