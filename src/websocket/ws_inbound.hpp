#pragma once
// The receiving side of a server WebSocket connection: bytes from the socket go in, whole
// messages come out. Fragments are joined, client masks removed, the frame and message
// limits enforced before any payload is stored, and every protocol violation reported.
// A message that arrives whole in one frame is handed out where it lies, unmasked in place,
// without a copy; only fragmented messages and frames cut by the end of a read are copied,
// into buffers that grow with what has arrived (never with what a header announces).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "websocket/ws_frame.hpp"
#include "websocket/ws_frame.hpp"

namespace morvi::websocket {

struct WsReadError {
  enum class Kind {
    TooLarge,  // a frame or message above its limit
    Protocol,  // any other violation of RFC 6455
  };
  Kind kind = Kind::Protocol;
  std::string text;
  bool operator==(const WsReadError&) const = default;
};

class WsInbound {
 public:
  // A whole message: its kind and payload (a Close: its close payload, empty without one).
  // The bytes lie in the buffer given to next_from (unmasked in place) or in the reader's own
  // buffers; either way they stay valid until the next call.
  struct MessageRef {
    WsMessageKind kind = WsMessageKind::Binary;
    std::span<std::uint8_t> data;
  };

  WsInbound(std::uint64_t max_message_bytes, std::uint64_t max_frame_bytes);

  // Takes the next whole message out of `bytes`, which it may unmask in place, and adds to
  // `consumed` what it took: whole frames, and the payload of a frame that goes on past the
  // end (kept by the reader until the rest arrives). An incomplete frame header is not
  // taken: pass it again followed by the next bytes. None when more bytes are needed. After
  // an error the connection must be closed: later calls repeat nothing useful.
  Result<std::optional<MessageRef>, WsReadError> next_from(std::span<std::uint8_t> bytes, std::size_t& consumed);

  // The buffered form: bytes go in, owned messages come out.
  void append(ByteView bytes);
  Result<std::optional<WsMessage>, WsReadError> next();
  std::size_t buffered() const { return end_ - start_; }

  // Gives back buffer memory that no partial message needs (an idle connection).
  void release_idle_memory();
  // Bytes this reader holds (buffer and partial message), for tests and accounting.
  std::size_t capacity_held() const { return buf_.capacity() + message_.capacity() + control_.capacity(); }

 private:
  // Makes room in message_ for `more` payload bytes that have arrived.
  void grow_message(std::size_t more);
  Result<MessageRef, WsReadError> finish_control(const WsFrameHeader& h, std::span<std::uint8_t> payload);
  Result<MessageRef, WsReadError> finish_message(std::uint8_t opcode, std::span<std::uint8_t> payload);

  std::uint64_t max_message_;
  std::uint64_t max_frame_;
  Bytes buf_;  // the buffered form's bytes
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::optional<WsFrameHeader> frame_;  // header of a frame whose payload is still arriving
  std::uint64_t frame_received_ = 0;    // its payload bytes taken so far
  std::uint8_t message_opcode_ = 0;     // Text or Binary while a message is open, else 0
  Bytes message_;
  bool message_handed_out_ = false;     // message_ holds the message the last call returned
  Bytes control_;
};

// Strict UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace morvi::websocket
