/*
 * Converts relay packets between memory and their frame body, and computes or checks the tag over
 * circuit id and payload. Decoding proves the header and then the declared payload are present
 * before copying anything; it does not verify the tag, so a caller must call relay_tag_matches
 * itself. The tag functions that take a raw key build a temporary schedule and pass it to the ones
 * that take a schedule, so both forms give equal tags.
 */
#include "protocol/relay_packet.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "base/log.hpp"
#include "base/panic.hpp"

namespace morvi::protocol {

RelayPacketError RelayPacketError::too_short(std::size_t body_size) {
  // The first number is the body size; the unused second stays 0 so that equal errors compare
  // equal.
  return RelayPacketError(Kind::TooShort, body_size, 0);
}
RelayPacketError RelayPacketError::length_overflow() { return RelayPacketError(Kind::LengthOverflow, 0, 0); }
RelayPacketError RelayPacketError::truncated(std::size_t available, std::uint64_t declared) {
  return RelayPacketError(Kind::Truncated, available, declared);
}

std::string RelayPacketError::to_string() const {
  switch (kind_) {
    case Kind::TooShort:
      return fmt::format("Data too short: {} bytes, need at least {}", a_, kRelayHeaderSize);
    case Kind::LengthOverflow:
      return "Payload length overflows";
    case Kind::Truncated:
      return fmt::format("Payload truncated: have {} bytes, need {} for payload", a_, b_);
  }
  // Reached only if kind_ holds a value outside the enum.
  return "Payload length overflows";
}

namespace {

std::uint64_t load_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Starts at the highest byte, so the bytes 01 02 followed by six zeros give 0x0201, or 513,
  // whatever the host's byte order.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store_u64_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Result<RelayPacket, RelayPacketError> RelayPacket::decode(ByteView body) {
  MORVI_LOG_TRACE(log_target::kRelay, "RelayPacket::decode called");
  if (body.size() < kRelayHeaderSize) {
    MORVI_LOG_DEBUG(log_target::kRelay, "RelayPacket decode failed: data too short");
    return fail(RelayPacketError::too_short(body.size()));
  }
  const std::uint8_t* p = body.data();
  const std::uint64_t length = load_u64_le(p + 34);
  // Rejects a length whose sum with the header would wrap 64 bits. The largest u64 is therefore
  // reported as LengthOverflow rather than Truncated.
  if (length > std::numeric_limits<std::uint64_t>::max() - kRelayHeaderSize) {
    return fail(RelayPacketError::length_overflow());
  }
  // Cannot wrap, since the body holds at least 42 bytes here. Comparing against the remainder also
  // avoids adding to the untrusted length: a 100-byte body leaves 58, so a declared 59 is refused.
  const std::size_t available = body.size() - kRelayHeaderSize;
  if (length > available) {
    MORVI_LOG_DEBUG(log_target::kRelay, "RelayPacket decode failed: payload truncated");
    return fail(RelayPacketError::truncated(available, length));
  }

  RelayPacket packet;
  std::memcpy(packet.circuit_id.data(), p, 16);
  packet.kind = p[16];
  // For example, 0xFF becomes 0x8F, so encoding a decoded packet may not reproduce the original
  // flags byte.
  packet.flags = static_cast<std::uint8_t>(p[17] & kRelayFlagMask);
  std::memcpy(packet.auth_tag.data(), p + 18, kRelayTagSize);
  const std::uint8_t* payload = p + kRelayHeaderSize;
  // The cast loses nothing because length is at most available, itself a size_t.
  packet.payload.assign(payload, payload + static_cast<std::size_t>(length));
  MORVI_LOG_TRACE(log_target::kRelay, "RelayPacket decoded");
  return packet;
}

void RelayPacket::encode_to(Bytes& out) const {
  std::uint8_t header[kRelayHeaderSize];
  std::memcpy(header, circuit_id.data(), 16);
  header[16] = kind;
  header[17] = flags;
  std::memcpy(header + 18, auth_tag.data(), kRelayTagSize);
  store_u64_le(header + 34, payload.size());
  // Reserves room for both inserts at once, after whatever the buffer already holds.
  out.reserve(out.size() + encoded_size());
  out.insert(out.end(), header, header + kRelayHeaderSize);
  out.insert(out.end(), payload.begin(), payload.end());
}

Bytes RelayPacket::encode() const {
  Bytes out;
  encode_to(out);
  return out;
}

ByteArray<32> relay_auth_tag(const RelayKey& key, const ByteArray<16>& circuit_id, ByteView payload) {
  // Pays for the key setup on each call; for repeated tags under one key, keep a schedule and use
  // relay_tag16.
  return RelayKeySchedule(key).tag(circuit_id, payload);
}

RelayTag relay_auth_tag16(const RelayKey& key, const ByteArray<16>& circuit_id, ByteView payload) {
  return relay_tag16(RelayKeySchedule(key), circuit_id, payload);
}

RelayTag relay_tag16(const RelayKeySchedule& schedule, const ByteArray<16>& circuit_id, ByteView payload) {
  const ByteArray<32> full = schedule.tag(circuit_id, payload);
  RelayTag tag{};
  std::copy_n(full.begin(), kRelayTagSize, tag.begin());
  return tag;
}

bool relay_tag_matches(const RelayKey& key, const RelayPacket& packet) {
  return relay_tag_matches(RelayKeySchedule(key), packet.circuit_id, packet.payload, packet.auth_tag);
}

bool relay_tag_matches(const RelayKeySchedule& schedule, const ByteArray<16>& circuit_id, ByteView payload,
                       const RelayTag& tag) {
  const RelayTag expected = relay_tag16(schedule, circuit_id, payload);
  // sodium_memcmp returns 0 for equal bytes. Both buffers hold exactly kRelayTagSize bytes, the
  // length it compares.
  return sodium_memcmp(expected.data(), tag.data(), kRelayTagSize) == 0;
}

}  // namespace morvi::protocol
