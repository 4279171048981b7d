/*
 * Translates between WebSocket frames and bytes in both directions. Reading stops at the header:
 * the parser reports its length, payload length and mask, and the caller takes the payload and
 * unmasks it with apply_ws_mask. Writing goes from encode_server_frame through a local helper that
 * puts the header from write_ws_frame_header in front of the payload. No state is held between
 * calls.
 */
#include "sessions/ws_frame.hpp"

#include <array>
#include <cstring>

namespace morvi::sessions {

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

// An empty optional means the header is still incomplete; nothing is consumed, so the caller
// passes the same bytes again with more behind them. Violations visible in the first two bytes are
// reported without waiting for the rest.
Result<std::optional<WsFrameHeader>, WsFrameError> parse_client_frame_header(ByteView bytes) {
  using Out = std::optional<WsFrameHeader>;
  if (bytes.size() < 2) return Out{};
  WsFrameHeader h;
  const std::uint8_t b0 = bytes[0];
  const std::uint8_t b1 = bytes[1];
  h.fin = (b0 & 0x80) != 0;
  if ((b0 & 0x70) != 0) return fail(WsFrameError::ReservedBits);
  h.opcode = b0 & 0x0F;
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
  if (len7 < 126) {
    h.payload_len = len7;
  } else if (len7 == 126) {
    if (bytes.size() < pos + 2) return Out{};
    // Lengths are big-endian: 0x01 0x00 reads as 256. 0x00 0x7D reads as 125, which fits the 7-bit
    // form and is refused below.
    h.payload_len = (std::uint64_t{bytes[2]} << 8) | bytes[3];
    pos += 2;
    if (h.payload_len < 126) return fail(WsFrameError::NonMinimalLength);
  } else {
    if (bytes.size() < pos + 8) return Out{};
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | bytes[2 + i];
    pos += 8;
    // The protocol keeps the top bit of the 64-bit length zero, so an accepted length is below
    // 2^63.
    if ((n >> 63) != 0) return fail(WsFrameError::LengthTooLarge);
    if (n < 65536) return fail(WsFrameError::NonMinimalLength);
    h.payload_len = n;
  }
  if (control && h.payload_len > kMaxControlPayload) return fail(WsFrameError::ControlTooLong);
  // The mask is part of the header, so header_len ends up as 6, 8 or 14 depending on the length
  // form.
  if (bytes.size() < pos + 4) return Out{};
  std::memcpy(h.mask.data(), bytes.data() + pos, 4);
  pos += 4;
  h.header_len = pos;
  return Out{h};
}

// XOR undoes itself, so the same call masks and unmasks. `offset` is the payload position of
// data[0], which lets a payload be handled in pieces: at offset 6 the first byte meets mask[2].
void apply_ws_mask(std::span<std::uint8_t> data, const ByteArray<4>& mask, std::uint64_t offset) {
  const std::size_t shift = static_cast<std::size_t>(offset % 4);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= mask[(i + shift) & 3];
}

// Picks the shortest length form, as the parser above demands, and returns how many bytes of `out`
// were filled: at most 1 + 1 + 8 + 4 = 14. `first_byte` is written as given.
std::size_t write_ws_frame_header(std::uint8_t first_byte, std::uint64_t payload_len,
                                  const std::optional<ByteArray<4>>& mask,
                                  std::span<std::uint8_t, kMaxFrameHeaderSize> out) {
  const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
  std::size_t n = 0;
  out[n++] = first_byte;
  if (payload_len < 126) {
    out[n++] = static_cast<std::uint8_t>(mask_bit | payload_len);
  } else if (payload_len < 65536) {
    out[n++] = static_cast<std::uint8_t>(mask_bit | 126);
    out[n++] = static_cast<std::uint8_t>(payload_len >> 8);
    out[n++] = static_cast<std::uint8_t>(payload_len);
  } else {
    out[n++] = static_cast<std::uint8_t>(mask_bit | 127);
    // Most significant byte first: 65536 is written as 0 0 0 0 0 1 0 0.
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<std::uint8_t>(payload_len >> shift);
  }
  if (mask) {
    std::memcpy(out.data() + n, mask->data(), 4);
    n += 4;
  }
  return n;
}

namespace {

// The longest prefix of `reason` of at most `limit` bytes that ends on a character boundary.
std::string_view cut_reason(std::string_view reason, std::size_t limit) {
  if (reason.size() <= limit) return reason;
  // reason[end] is the first byte dropped. If it is a continuation byte the cut would split a
  // character, so `end` moves back to that character's lead byte: two-byte characters with a limit
  // of 3 are cut at 2.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
  return reason.substr(0, end);
}

// The mask only goes into the header; the payload is copied unchanged, so a masked frame needs a
// payload that is already masked.
Bytes frame(std::uint8_t first_byte, ByteView payload, const std::optional<ByteArray<4>>& mask = std::nullopt) {
  std::array<std::uint8_t, kMaxFrameHeaderSize> head{};
  const std::size_t head_len = write_ws_frame_header(first_byte, payload.size(), mask, head);
  Bytes out;
  out.reserve(head_len + payload.size());
  out.insert(out.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(head_len));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

Bytes encode_server_frame(const WsMessage& message) {
  constexpr std::uint8_t kFin = 0x80;
  struct Visitor {
    Bytes operator()(const ws::Text& m) const { return frame(kFin | ws_opcode::kText, as_bytes(m.data)); }
    Bytes operator()(const ws::Binary& m) const { return frame(kFin | ws_opcode::kBinary, m.data); }
    Bytes operator()(const ws::Ping& m) const { return frame(kFin | ws_opcode::kPing, m.data); }
    Bytes operator()(const ws::Pong& m) const { return frame(kFin | ws_opcode::kPong, m.data); }
    Bytes operator()(const ws::Close& m) const {
      if (!m.frame) return frame(kFin | ws_opcode::kClose, {});
      // The status code takes two bytes of the control payload, which leaves the rest for the
      // reason.
      const std::string_view reason = cut_reason(m.frame->reason, kMaxControlPayload - 2);
      Bytes payload;
      payload.reserve(2 + reason.size());
      payload.push_back(static_cast<std::uint8_t>(m.frame->code >> 8));
      payload.push_back(static_cast<std::uint8_t>(m.frame->code));
      payload.insert(payload.end(), reason.begin(), reason.end());
      return frame(kFin | ws_opcode::kClose, payload);
    }
    // Unlike the other cases, no FIN bit is added here: the first byte, payload and mask all come
    // from the message.
    Bytes operator()(const ws::RawFrame& m) const { return frame(m.first_byte, m.payload, m.mask); }
  };
  return std::visit(Visitor{}, message);
}

}  // namespace morvi::sessions
