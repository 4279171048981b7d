#pragma once
// Keepalive messages: the body of a 0x04 frame, in the compact layout. Ping is the u32
// index 0 and `time`; Pong is the index 1, `echo` and `time`; every field a u64 LE.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "base/bytes.hpp"
#include "base/compact_error.hpp"
#include "base/result.hpp"

namespace morvi::protocol {

inline constexpr std::uint32_t kKeepaliveVariantCount = 2;
inline constexpr std::size_t kKeepalivePingSize = 12;  // body bytes, without the type byte
inline constexpr std::size_t kKeepalivePongSize = 20;

namespace keepalive {

struct Ping {
  std::uint64_t time = 0;  // the sender's clock, whole seconds since the Unix epoch
  bool operator==(const Ping&) const = default;
};

struct Pong {
  std::uint64_t echo = 0;  // the `time` of the Ping answered
  std::uint64_t time = 0;  // the answerer's clock
  bool operator==(const Pong&) const = default;
};

}  // namespace keepalive

using KeepaliveMessage = std::variant<keepalive::Ping, keepalive::Pong>;

// Reads a keepalive body; bytes after the message are ignored. Fails with
// "io error: unexpected end of file" when the index or a field is cut short, and with
// "invalid value: integer `{}`, expected variant index 0 <= i < 2" for another index.
Result<KeepaliveMessage, compact::DecodeError> decode_keepalive_message(ByteView body);

// 12 bytes for Ping, 20 for Pong, behind `prefix` (e.g. the frame's type byte).
Bytes encode_keepalive_message(const KeepaliveMessage& message, ByteView prefix = {});

}  // namespace morvi::protocol
