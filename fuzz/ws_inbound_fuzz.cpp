// The WebSocket frame reader as the connection's loop drives it. Input: one byte choosing the
// message and frame limits, two bytes seeding the sizes of the socket reads, then the bytes
// the client sends. The stream is read twice: handed over whole through the buffered form
// (append/next), and as the loop reads it: reads cut at the chosen sizes land in one
// buffer after the bytes kept from the last read (an incomplete frame header), and next_from
// takes whole messages out of it in place.
// Properties: both readings give the same messages and end the same way (no message may
// depend on where the socket happened to cut the stream); every message keeps the limits
// and the rules of RFC 6455 the session relies on; the memory the reader holds follows the
// bytes that arrived, never what a header announces.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "websocket/ws_inbound.hpp"

namespace {

using morvi::ByteView;
using morvi::websocket::WsInbound;
using morvi::protocol::WsMessage;
using morvi::protocol::WsMessageKind;
using morvi::websocket::WsReadError;

// Small limits reach the limit checks with small inputs; 65536 is the smallest the
// configuration allows for max_message_bytes, 16 MiB stands for a large one.
constexpr std::array<std::uint64_t, 8> kLimits = {0, 1, 125, 126, 1000, 65535, 65536, 1 << 24};
// Fuzz inputs stay small; this bounds the work of one run whatever the reader does.
constexpr std::size_t kMaxMessages = 4096;

struct Reading {
  std::vector<WsMessage> messages;
  std::optional<WsReadError> error;
};

// What the reader may hold after `fed` bytes: its buffered form's bytes and a message grown
// by doubling; never what a header only announces.
bool holds_what_arrived(const WsInbound& inbound, std::size_t fed) {
  return inbound.capacity_held() <= 4 * fed + 256;
}

// Takes every message now available; false once the reader has failed.
bool drain(WsInbound& inbound, Reading& out) {
  while (out.messages.size() < kMaxMessages) {
    auto next = inbound.next();
    if (!next) {
      out.error = next.error();
      return false;
    }
    if (!*next) return true;
    out.messages.push_back(std::move(**next));
  }
  return true;
}

Reading read_whole(std::uint64_t max_message, std::uint64_t max_frame, ByteView stream) {
  WsInbound inbound(max_message, max_frame);
  inbound.append(stream);
  Reading out;
  drain(inbound, out);
  FUZZ_CHECK(holds_what_arrived(inbound, stream.size()));
  return out;
}

Reading read_in_pieces(std::uint64_t max_message, std::uint64_t max_frame, ByteView stream, std::uint16_t seed) {
  WsInbound inbound(max_message, max_frame);
  Reading out;
  std::vector<std::uint8_t> buffer;  // the loop's receive buffer: kept bytes, then a read
  std::size_t kept = 0;
  std::uint32_t state = seed | 0x10000u;
  std::size_t at = 0;
  while (at < stream.size()) {
    // xorshift: read sizes from 1 to 64, or now and then a large read.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t want = (state & 0x7) == 0 ? stream.size() : 1 + (state >> 8) % 64;
    const std::size_t n = std::min(want, stream.size() - at);
    buffer.resize(kept + n);
    std::memcpy(buffer.data() + kept, stream.data() + at, n);
    at += n;
    std::size_t used = 0;
    bool going = true;
    while (going && out.messages.size() < kMaxMessages) {
      auto next = inbound.next_from(std::span<std::uint8_t>(buffer).subspan(used), used);
      if (!next) {
        out.error = next.error();
        going = false;
      } else if (!*next) {
        break;
      } else {
        const WsInbound::MessageRef& ref = **next;
        out.messages.push_back(WsMessage{ref.kind, morvi::Bytes(ref.data.begin(), ref.data.end())});
      }
    }
    FUZZ_CHECK(used <= buffer.size());
    // What is left is the start of a frame header only: the reader took everything else.
    kept = buffer.size() - used;
    if (going) FUZZ_CHECK(kept < morvi::websocket::kMaxFrameHeaderSize || out.messages.size() == kMaxMessages);
    std::memmove(buffer.data(), buffer.data() + used, kept);
    FUZZ_CHECK(holds_what_arrived(inbound, at));
    if (!going) break;
  }
  return out;
}

bool valid_close_payload(const WsMessage& close) {
  if (close.data.empty()) return true;
  if (close.data.size() < 2) return false;
  const unsigned code = (close.data[0] << 8) | close.data[1];
  return code >= 1000 && code != 1004 && code != 1005 && code != 1006 && code < 5000 &&
         morvi::websocket::is_valid_utf8(morvi::as_text(ByteView(close.data).subspan(2)));
}

void check_message(const WsMessage& message, std::uint64_t max_message) {
  switch (message.kind) {
    case WsMessageKind::Text:
      FUZZ_CHECK(morvi::websocket::is_valid_utf8(message.text_view()));
      [[fallthrough]];
    case WsMessageKind::Binary:
      FUZZ_CHECK(message.data.size() <= max_message);
      break;
    case WsMessageKind::Ping:
    case WsMessageKind::Pong:
      FUZZ_CHECK(message.data.size() <= morvi::websocket::kMaxControlPayload);
      break;
    case WsMessageKind::Close:
      FUZZ_CHECK(message.data.size() <= morvi::websocket::kMaxControlPayload);
      FUZZ_CHECK(valid_close_payload(message));
      break;
    case WsMessageKind::RawFrame:
      FUZZ_CHECK(false);  // the reader never makes one
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint64_t max_message = kLimits[data[0] & 7];
  const std::uint64_t max_frame = kLimits[(data[0] >> 3) & 7];
  const auto seed = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
  const ByteView stream(data + 3, size - 3);

  const Reading whole = read_whole(max_message, max_frame, stream);
  const Reading pieces = read_in_pieces(max_message, max_frame, stream, seed);
  FUZZ_CHECK(whole.messages == pieces.messages);
  FUZZ_CHECK(whole.error == pieces.error);
  for (const WsMessage& message : whole.messages) check_message(message, max_message);
  if (whole.error) FUZZ_CHECK(!whole.error->text.empty());
  return 0;
}
