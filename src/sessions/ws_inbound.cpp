/*
 * Socket bytes gather in buf_, where start_ to end_ is the unread part, and next() turns them into
 * messages. A read is prepare(), then commit(), then next() repeated until it yields nothing. The
 * frame in progress and the open message live in members, so next() can stop at any byte and
 * resume there. Control frames gather in their own buffer, which lets them arrive between the
 * fragments of a message.
 */
#include "sessions/ws_inbound.hpp"

#include <algorithm>
#include <cstring>

namespace morvi::sessions {

// The lead byte fixes the sequence length and the range of the second byte; later bytes need only
// be continuations. Overlong E0 80 80 fails because its second byte is below A0.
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
    // C0 and C1 are left out because they could only begin overlong forms.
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
    // A sequence cut off by the end of the text is invalid, so text must be checked whole.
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

// Codes such as 1005 and 1006, which are reserved for local reporting and must not be sent in a
// frame, fall to the default.
bool valid_close_code(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008: case 1009: case 1010: case 1011:
      return true;
    default:
      return false;
  }
}

}  // namespace

WsInbound::WsInbound(std::uint64_t max_message_bytes, std::uint64_t max_frame_bytes)
    : max_message_(max_message_bytes), max_frame_(max_frame_bytes) {}

// Guarantees `wanted` free bytes after end_, trying the cheap ways first: rewind when nothing is
// unread, then slide the unread bytes to the front, then grow. It may move the storage, so spans
// from an earlier prepare() no longer hold.
void WsInbound::make_room(std::size_t wanted) {
  if (start_ == end_) {
    start_ = end_ = 0;
  }
  if (buf_.size() - end_ >= wanted) return;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buf_.size() - end_ < wanted) buf_.resize(end_ + wanted);
}

std::span<std::uint8_t> WsInbound::prepare() {
  std::size_t wanted = kIdleBufferSize;
  if (frame_) {
    // A large frame is arriving: read it in bigger steps.
    const std::uint64_t left = frame_->payload_len - frame_received_;
    wanted = static_cast<std::size_t>(std::clamp<std::uint64_t>(left, kIdleBufferSize, kMaxReadSize));
  } else if (start_ == end_ && buf_.size() > kIdleBufferSize) {
    // Nothing pending: give a grown buffer back before the connection goes idle.
    Bytes(kIdleBufferSize).swap(buf_);
    start_ = end_ = 0;
  }
  if (message_opcode_ == 0 && message_.capacity() > kIdleBufferSize) Bytes().swap(message_);
  make_room(wanted);
  return {buf_.data() + end_, buf_.size() - end_};
}

// The clamp keeps end_ inside buf_ even if n exceeds the room that was offered.
void WsInbound::commit(std::size_t n) { end_ += std::min(n, buf_.size() - end_); }

void WsInbound::append(ByteView bytes) {
  if (bytes.empty()) return;  // an empty view may carry a null pointer, which memcpy must not see
  make_room(bytes.size());
  std::memcpy(buf_.data() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

void WsInbound::grow_message(std::size_t more) {
  const std::size_t needed = message_.size() + more;
  if (needed <= message_.capacity()) return;
  // Room only for bytes that have arrived, never for what a header announces, so a header
  // alone reserves nothing; doubling keeps a message sent as many tiny fragments linear in
  // its size. The last step stops at the message limit.
  const std::uint64_t doubled = 2 * std::uint64_t{message_.capacity()};
  const std::uint64_t limit = std::max<std::uint64_t>(max_message_, needed);
  // With capacity 4096, size 4000 and 200 more bytes, 4200 are needed and 8192 reserved, or 6000
  // if that is the message limit.
  message_.reserve(static_cast<std::size_t>(std::min(std::max<std::uint64_t>(doubled, needed), limit)));
}

Result<std::optional<WsMessage>, WsReadError> WsInbound::next() {
  using Out = std::optional<WsMessage>;
  for (;;) {
    if (!frame_) {
      auto header = parse_client_frame_header(ByteView(buf_.data() + start_, end_ - start_));
      if (!header) return fail(protocol_error(std::string(ws_frame_error_text(header.error()))));
      if (!*header) return Out{};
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
        // Compares with the room left; the min keeps the subtraction from wrapping. With a limit
        // of 1000 and 900 bytes joined, a continuation of 101 is refused.
        if (h.payload_len > max_message_ - std::min<std::uint64_t>(max_message_, message_.size())) {
          return fail(WsReadError{WsReadError::Kind::TooLarge, "message too large"});
        }
        if (h.opcode != ws_opcode::kContinuation) {
          message_opcode_ = h.opcode;
          message_.clear();
        }
      } else {
        // message_ and message_opcode_ stay untouched, so an open fragmented message survives a
        // Ping in its middle.
        control_.clear();
      }
      frame_ = h;
      frame_received_ = 0;
      start_ += h.header_len;
    }

    // A copy, because frame_ is reset before the opcode and fin are used below.
    const WsFrameHeader h = *frame_;
    const bool control = (h.opcode & 0x08) != 0;
    // May be 0: an empty frame then completes at once, while a frame still waiting for payload
    // returns none below.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(end_ - start_, h.payload_len - frame_received_));
    Bytes& target = control ? control_ : message_;
    if (!control) grow_message(take);
    const std::size_t at = target.size();
    target.insert(target.end(), buf_.begin() + static_cast<std::ptrdiff_t>(start_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(start_ + take));
    // The mask position follows the payload, not the read: after 5 bytes taken earlier, the next
    // one meets mask[1].
    apply_ws_mask(std::span<std::uint8_t>(target.data() + at, take), h.mask, frame_received_);
    start_ += take;
    frame_received_ += take;
    if (frame_received_ < h.payload_len) return Out{};
    frame_.reset();

    if (control) {
      switch (h.opcode) {
        case ws_opcode::kPing: return Out{WsMessage{WsMessageKind::Ping, std::move(control_)}};
        case ws_opcode::kPong: return Out{WsMessage{WsMessageKind::Pong, std::move(control_)}};
        default: break;
      }
      // Close
      if (control_.empty()) return Out{ws_close()};
      if (control_.size() == 1) return fail(protocol_error("close frame of one byte"));
      // Big-endian: 0x03 0xE8 gives 1000. The size checks above make both reads valid.
      const auto code = static_cast<std::uint16_t>((control_[0] << 8) | control_[1]);
      if (!valid_close_code(code)) return fail(protocol_error("invalid close code"));
      if (!is_valid_utf8(as_text(ByteView(control_).subspan(2)))) {
        return fail(protocol_error("invalid UTF-8 in close reason"));
      }
      return Out{WsMessage{WsMessageKind::Close, std::move(control_)}};
    }
    // The message stays open; the loop goes on because its next fragment may already be buffered.
    if (!h.fin) continue;
    const std::uint8_t opcode = message_opcode_;
    message_opcode_ = 0;
    Bytes data;
    data.swap(message_);
    if (opcode == ws_opcode::kText) {
      // Checked on the joined message, since a character may be split across two fragments.
      if (!is_valid_utf8(as_text(data))) return fail(protocol_error("invalid UTF-8 in text message"));
      return Out{WsMessage{WsMessageKind::Text, std::move(data)}};
    }
    return Out{WsMessage{WsMessageKind::Binary, std::move(data)}};
  }
}

}  // namespace morvi::sessions
