#include "protocol/relay_packet.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "base/log.hpp"
#include "base/openssl_ptr.hpp"
#include "base/panic.hpp"

namespace morvi::protocol {

RelayPacketError RelayPacketError::too_short(std::size_t body_size) {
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
  return "Payload length overflows";
}

namespace {

std::uint64_t load_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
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
  if (length > std::numeric_limits<std::uint64_t>::max() - kRelayHeaderSize) {
    return fail(RelayPacketError::length_overflow());
  }
  const std::size_t available = body.size() - kRelayHeaderSize;
  if (length > available) {
    MORVI_LOG_DEBUG(log_target::kRelay, "RelayPacket decode failed: payload truncated");
    return fail(RelayPacketError::truncated(available, length));
  }

  RelayPacket packet;
  std::memcpy(packet.circuit_id.data(), p, 16);
  packet.kind = p[16];
  packet.flags = static_cast<std::uint8_t>(p[17] & kRelayFlagMask);
  std::memcpy(packet.auth_tag.data(), p + 18, kRelayTagSize);
  const std::uint8_t* payload = p + kRelayHeaderSize;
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
  out.reserve(out.size() + encoded_size());
  out.insert(out.end(), header, header + kRelayHeaderSize);
  out.insert(out.end(), payload.begin(), payload.end());
}

Bytes RelayPacket::encode() const {
  Bytes out;
  encode_to(out);
  return out;
}

namespace {

constexpr std::size_t kSha256BlockSize = 64;

// SHA-256 fetched once: a per-call implicit fetch costs more than hashing a short payload.
const EVP_MD* sha256() {
  static EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) panic("SHA-256 unavailable");
    return fetched;
  }();
  return md;
}

}  // namespace

ByteArray<32> relay_auth_tag(const RelayKey& key, const ByteArray<16>& circuit_id, ByteView payload) {
  // HMAC written out over OpenSSL's SHA-256 (which uses the CPU's SHA extensions): the key,
  // shorter than a block, is zero-padded and XORed with the pads; the payload is absorbed
  // where it lies.
  std::uint8_t inner_pad[kSha256BlockSize];
  std::uint8_t outer_pad[kSha256BlockSize];
  for (std::size_t i = 0; i < kSha256BlockSize; ++i) {
    const std::uint8_t k = i < key.size() ? key[i] : 0;
    inner_pad[i] = static_cast<std::uint8_t>(k ^ 0x36);
    outer_pad[i] = static_cast<std::uint8_t>(k ^ 0x5C);
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  ByteArray<32> inner{};
  ByteArray<32> out{};
  unsigned int length = 0;
  const bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.get(), inner_pad, sizeof inner_pad) == 1 &&
                  EVP_DigestUpdate(ctx.get(), circuit_id.data(), circuit_id.size()) == 1 &&
                  EVP_DigestUpdate(ctx.get(), payload.data(), payload.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx.get(), inner.data(), &length) == 1 &&
                  EVP_DigestInit_ex2(ctx.get(), sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.get(), outer_pad, sizeof outer_pad) == 1 &&
                  EVP_DigestUpdate(ctx.get(), inner.data(), inner.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1;
  OPENSSL_cleanse(inner_pad, sizeof inner_pad);
  OPENSSL_cleanse(outer_pad, sizeof outer_pad);
  // SHA-256 over memory cannot fail short of an allocation failure inside OpenSSL.
  if (!ok) panic("SHA-256 failed");
  return out;
}

RelayTag relay_auth_tag16(const RelayKey& key, const ByteArray<16>& circuit_id, ByteView payload) {
  const ByteArray<32> full = relay_auth_tag(key, circuit_id, payload);
  RelayTag tag{};
  std::copy_n(full.begin(), kRelayTagSize, tag.begin());
  return tag;
}

bool relay_tag_matches(const RelayKey& key, const RelayPacket& packet) {
  const RelayTag expected = relay_auth_tag16(key, packet.circuit_id, packet.payload);
  return sodium_memcmp(expected.data(), packet.auth_tag.data(), kRelayTagSize) == 0;
}

}  // namespace morvi::protocol
