#pragma once
// Relay packets: one end-to-end encrypted payload travelling between the two members of a
// circuit pair, as the body of a 0x02 frame. Layout (42-byte header, then the payload):
//
//   0  circuit_id  16   the leg's CircuitId
//   16 kind         1   opaque, passed on unchanged
//   17 flags        1   flag bits; decoding keeps only kRelayFlagMask
//   18 auth_tag    16   first 16 bytes of relay_auth_tag
//   34 length       8   u64 little-endian payload length
//   42 payload      length bytes

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/relay_key_schedule.hpp"

namespace morvi::protocol {

inline constexpr std::size_t kRelayHeaderSize = 42;
inline constexpr std::size_t kRelayTagSize = 16;
// Bits 0x01, 0x02, 0x04, 0x08 and 0x80 survive decoding; 0x10, 0x20 and 0x40 are cleared.
inline constexpr std::uint8_t kRelayFlagMask = 0x8F;

using RelayTag = ByteArray<kRelayTagSize>;

// Why a relay packet body could not be read; to_string() is the detail text.
class RelayPacketError {
 public:
  enum class Kind : std::uint8_t { TooShort, LengthOverflow, Truncated };

  static RelayPacketError too_short(std::size_t body_size);
  static RelayPacketError length_overflow();
  static RelayPacketError truncated(std::size_t available, std::uint64_t declared);

  Kind kind() const { return kind_; }
  // "Data too short: {} bytes, need at least 42"
  // "Payload length overflows"
  // "Payload truncated: have {} bytes, need {} for payload"
  std::string to_string() const;

  bool operator==(const RelayPacketError&) const = default;

 private:
  RelayPacketError(Kind kind, std::uint64_t a, std::uint64_t b) : kind_(kind), a_(a), b_(b) {}

  Kind kind_;
  std::uint64_t a_;
  std::uint64_t b_;
};

struct RelayPacket {
  ByteArray<16> circuit_id{};
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  RelayTag auth_tag{};
  Bytes payload;

  // Reads a packet from a frame body. The payload is copied into a buffer of exactly its
  // declared length, only once that many bytes are known to be present; bytes after it are
  // ignored; flags are masked with kRelayFlagMask. Logs under morvi_server::protocol::relay.
  static Result<RelayPacket, RelayPacketError> decode(ByteView body);

  // Header and payload, flags as stored: 42 + payload.size() bytes.
  Bytes encode() const;
  // Appends the same bytes to `out` (for a frame that already holds its type byte).
  void encode_to(Bytes& out) const;
  std::size_t encoded_size() const { return kRelayHeaderSize + payload.size(); }

  bool operator==(const RelayPacket&) const = default;
};

// HMAC-SHA-256 keyed with a leg's 32-byte relay key over the 16 circuit-id bytes followed by
// the payload (kind, flags and the length are not covered). The whole 32-byte value;
// packets carry its first 16 bytes.
ByteArray<32> relay_auth_tag(const RelayKey& key, const ByteArray<16>& circuit_id, ByteView payload);

// The first 16 bytes of relay_auth_tag, the form a packet carries.
RelayTag relay_auth_tag16(const RelayKey& key, const ByteArray<16>& circuit_id, ByteView payload);

// Whether `packet.auth_tag` is the tag of its circuit id and payload under `key`. The
// comparison takes the same time wherever the first differing byte lies.
bool relay_tag_matches(const RelayKey& key, const RelayPacket& packet);

// The same with a key schedule made once per key (relay_key_schedule.hpp).
RelayTag relay_tag16(const RelayKeySchedule& schedule, const ByteArray<16>& circuit_id, ByteView payload);
bool relay_tag_matches(const RelayKeySchedule& schedule, const ByteArray<16>& circuit_id, ByteView payload,
                       const RelayTag& tag);

}  // namespace morvi::protocol
