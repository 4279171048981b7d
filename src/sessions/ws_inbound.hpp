#pragma once
// The receiving side of a server WebSocket connection: bytes from the socket go in, whole
// messages come out. Fragments are joined, client masks removed, the frame and message
// limits enforced before any payload is stored, and every protocol violation reported.
// It holds a partial message across calls, so a read that is given up (the read loop's
// tick) loses nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "sessions/ws_frame.hpp"
#include "sessions/ws_message.hpp"

namespace morvi::sessions {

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
  // What an idle connection keeps for its next read.
  static constexpr std::size_t kIdleBufferSize = 2048;
  // The most one read asks for while a large frame is arriving.
  static constexpr std::size_t kMaxReadSize = 65536;

  WsInbound(std::uint64_t max_message_bytes, std::uint64_t max_frame_bytes);

  // Room for the next socket read; commit(n) after n bytes were read into it.
  std::span<std::uint8_t> prepare();
  void commit(std::size_t n);
  // Bytes read earlier by someone else (the request-head sniffing), in arrival order.
  void append(ByteView bytes);

  // The next complete message; none when more bytes are needed. After an error the
  // connection must be closed: later calls repeat nothing useful.
  Result<std::optional<WsMessage>, WsReadError> next();

  std::size_t buffered() const { return end_ - start_; }
  // Bytes this reader holds (buffer and partial message), for tests and accounting.
  std::size_t capacity_held() const { return buf_.capacity() + message_.capacity(); }

 private:
  void make_room(std::size_t wanted);
  // Makes room in message_ for `more` payload bytes that have arrived.
  void grow_message(std::size_t more);

  std::uint64_t max_message_;
  std::uint64_t max_frame_;
  Bytes buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;

  std::optional<WsFrameHeader> frame_;  // header of the frame being received
  std::uint64_t frame_received_ = 0;    // its payload bytes taken so far
  std::uint8_t message_opcode_ = 0;     // Text or Binary while a message is open, else 0
  Bytes message_;
  Bytes control_;
};

// Strict UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace morvi::sessions
