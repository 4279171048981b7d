/*
 * Turns a stream of client bytes into whole, validated messages. Each pass parses a frame header,
 * checks it against the open message and the limits, then either unmasks the payload where it lies
 * or gathers it in a buffer until the frame is complete. The state kept between calls is the frame
 * in progress, the bytes of it already taken and the opcode of the open message, so input may be
 * split at any point. The buffered form stores incoming bytes and runs the same reader over them,
 * returning copies.
 */
#include "websocket/ws_inbound.hpp"

#include <algorithm>
#include <cstring>

namespace morvi::websocket {

// The lead byte fixes the sequence length and the range allowed for the second byte; later bytes
// need only be continuation bytes. E0 80 80 fails because after E0 the second byte must be at
// least A0. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end is invalid, so this must be given complete text, not a
    // fragment. It also guards the reads below.
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

namespace {

WsReadError protocol_error(std::string text) { return {WsReadError::Kind::Protocol, std::move(text)}; }

// The codes a peer may send: the protocol's own and the registered ones (1012 service restart,
// 1013 try again later, 1014 bad gateway), and the range left to libraries and applications.
bool valid_close_code(std::uint16_t code) {
  // Codes from 3000 to 4999 pass without a list. Below that only the listed ones do, so 1005 and
  // 1006, which are reserved for local use, are refused.
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008: case 1009: case 1010: case 1011:
    case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}

}  // namespace

WsInbound::WsInbound(std::uint64_t max_message_bytes, std::uint64_t max_frame_bytes)
    : max_message_(max_message_bytes), max_frame_(max_frame_bytes) {}

void WsInbound::grow_message(std::size_t more) {
  const std::size_t needed = message_.size() + more;
  if (needed <= message_.capacity()) return;
  // Room only for bytes that have arrived, never for what a header announces, so a header
  // alone reserves nothing; doubling keeps a message sent as many tiny fragments linear in
  // its size. The last step stops at the message limit.
  const std::uint64_t doubled = 2 * std::uint64_t{message_.capacity()};
  // With a capacity of 1000, 1010 bytes needed and a limit of 1500, doubling would give 2000 and
  // the limit makes it 1500. Taking at least `needed` keeps the reservation large enough for the
  // insert that follows.
  const std::uint64_t limit = std::max<std::uint64_t>(max_message_, needed);
  message_.reserve(static_cast<std::size_t>(std::min(std::max<std::uint64_t>(doubled, needed), limit)));
}

void WsInbound::append(ByteView bytes) {
  if (bytes.empty()) return;  // an empty view may carry a null pointer, which memcpy must not see
  // Once everything is consumed the next bytes go to the front, with nothing to move.
  if (start_ == end_) start_ = end_ = 0;
  // buf_.size() is the usable space and end_ marks how much of it is filled. Unread bytes are
  // moved to the front first, and the buffer grows only if that does not free enough room.
  if (buf_.size() - end_ < bytes.size()) {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() - end_ < bytes.size()) buf_.resize(end_ + bytes.size());
  }
  std::memcpy(buf_.data() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

void WsInbound::release_idle_memory() {
  if (start_ == end_) {
    Bytes().swap(buf_);
    start_ = end_ = 0;
  }
  // An open message must survive idle periods between its fragments. A MessageRef into message_ or
  // control_ no longer holds after this call.
  if (message_opcode_ == 0 && !frame_) Bytes().swap(message_);
  if (!frame_) Bytes().swap(control_);
}

Result<WsInbound::MessageRef, WsReadError> WsInbound::finish_control(const WsFrameHeader& h,
                                                                     std::span<std::uint8_t> payload) {
  switch (h.opcode) {
    case ws_opcode::kPing: return MessageRef{WsMessageKind::Ping, payload};
    case ws_opcode::kPong: return MessageRef{WsMessageKind::Pong, payload};
    default: break;
  }
  // Close
  if (payload.empty()) return MessageRef{WsMessageKind::Close, payload};
  // A close payload is either empty or starts with a two-byte code, so one byte cannot be valid.
  // This also protects the read of payload[1] below.
  if (payload.size() == 1) return fail(protocol_error("close frame of one byte"));
  const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  if (!valid_close_code(code)) return fail(protocol_error("invalid close code"));
  if (!is_valid_utf8(as_text(ByteView(payload).subspan(2)))) {
    return fail(protocol_error("invalid UTF-8 in close reason"));
  }
  return MessageRef{WsMessageKind::Close, payload};
}

Result<WsInbound::MessageRef, WsReadError> WsInbound::finish_message(std::uint8_t opcode,
                                                                     std::span<std::uint8_t> payload) {
  // Closes the message before validation, so the next data frame has to start a new one.
  message_opcode_ = 0;
  if (opcode == ws_opcode::kText) {
    // Text is checked only when whole, because a character may be split between two fragments.
    if (!is_valid_utf8(as_text(ByteView(payload)))) return fail(protocol_error("invalid UTF-8 in text message"));
    return MessageRef{WsMessageKind::Text, payload};
  }
  return MessageRef{WsMessageKind::Binary, payload};
}

// Expects `bytes` to start where the last call stopped: at a frame header, or inside the payload
// when frame_ is set. One call may pass over several fragments but returns at most one message.
Result<std::optional<WsInbound::MessageRef>, WsReadError> WsInbound::next_from(std::span<std::uint8_t> bytes,
                                                                               std::size_t& consumed) {
  using Out = std::optional<MessageRef>;
  // A message handed out from message_ last time is done with now.
  if (message_handed_out_) {
    message_.clear();
    message_handed_out_ = false;
  }
  std::size_t at = 0;
  for (;;) {
    if (!frame_) {
      auto header = parse_client_frame_header(ByteView(bytes.data() + at, bytes.size() - at));
      if (!header) return fail(protocol_error(std::string(ws_frame_error_text(header.error()))));
      if (!*header) {
        // `at` can be above zero here, when earlier fragments were taken in this same call; only
        // the partial header is left to the caller.
        consumed += at;
        return Out{};
      }
      const WsFrameHeader& h = **header;
      const bool control = (h.opcode & 0x08) != 0;
      if (!control) {
        if (h.opcode == ws_opcode::kContinuation && message_opcode_ == 0) {
          return fail(protocol_error("continuation frame without a message"));
        }
        if (h.opcode != ws_opcode::kContinuation && message_opcode_ != 0) {
          return fail(protocol_error("new message inside a fragmented message"));
        }
        if (h.payload_len > max_frame_) {
          return fail(WsReadError{WsReadError::Kind::TooLarge, "frame too large"});
        }
        // The min keeps the unsigned subtraction from wrapping. With a limit of 1000 and 900 bytes
        // gathered, a fragment of 101 is refused on its header alone.
        if (h.payload_len > max_message_ - std::min<std::uint64_t>(max_message_, message_.size())) {
          return fail(WsReadError{WsReadError::Kind::TooLarge, "message too large"});
        }
        if (h.opcode != ws_opcode::kContinuation) {
          message_opcode_ = h.opcode;
          message_.clear();
        }
      } else {
        // Control frames have their own buffer because they may arrive between the fragments of a
        // message, whose bytes in message_ must stay untouched.
        control_.clear();
      }
      at += h.header_len;
      frame_ = h;
      frame_received_ = 0;
      // A frame that is a whole message and lies whole in `bytes` is handed out where it is.
      const bool whole_message = control || (h.fin && h.opcode != ws_opcode::kContinuation);
      if (whole_message && h.payload_len <= bytes.size() - at) {
        const std::span<std::uint8_t> payload = bytes.subspan(at, static_cast<std::size_t>(h.payload_len));
        apply_ws_mask(payload, h.mask, 0);
        at += payload.size();
        // Counted before validation, so `consumed` includes this frame even if its content is
        // rejected.
        consumed += at;
        frame_.reset();
        auto message = control ? finish_control(h, payload) : finish_message(h.opcode, payload);
        if (!message) return fail(std::move(message).error());
        return Out{*message};
      }
    }

    // A copy, because frame_ is reset below while the header is still needed.
    const WsFrameHeader h = *frame_;
    const bool control = (h.opcode & 0x08) != 0;
    // With a payload of 100, 60 bytes received and 50 available, this takes 40 and leaves 10 for
    // the next frame.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - at, h.payload_len - frame_received_));
    Bytes& target = control ? control_ : message_;
    if (!control) grow_message(take);
    const std::size_t old_size = target.size();
    target.insert(target.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + take));
    // Only the new bytes are unmasked, since the older ones already were. frame_received_ must
    // still hold the count before this piece, so it is advanced afterwards.
    apply_ws_mask(std::span<std::uint8_t>(target.data() + old_size, take), h.mask, frame_received_);
    at += take;
    frame_received_ += take;
    if (frame_received_ < h.payload_len) {
      consumed += at;
      return Out{};
    }
    frame_.reset();
    if (control) {
      consumed += at;
      auto message = finish_control(h, control_);
      if (!message) return fail(std::move(message).error());
      return Out{*message};
    }
    // More fragments follow: message_opcode_ stays set and the loop looks for the next header in
    // the remaining bytes.
    if (!h.fin) continue;
    consumed += at;
    // The result points into message_, so clearing it is left to the start of the next call.
    message_handed_out_ = true;
    auto message = finish_message(message_opcode_, message_);
    if (!message) return fail(std::move(message).error());
    return Out{*message};
  }
}

Result<std::optional<WsMessage>, WsReadError> WsInbound::next() {
  std::size_t consumed = 0;
  auto next = next_from(std::span<std::uint8_t>(buf_.data() + start_, end_ - start_), consumed);
  // Advanced before the result is examined, so partial payloads already taken are not read twice.
  start_ += consumed;
  if (!next) return fail(std::move(next).error());
  if (!*next) return std::optional<WsMessage>{};
  const MessageRef& ref = **next;
  // The reference may point into buf_, which a later append can move or overwrite, so the caller
  // gets its own copy.
  return std::optional<WsMessage>{WsMessage{ref.kind, Bytes(ref.data.begin(), ref.data.end())}};
}

}  // namespace morvi::websocket
