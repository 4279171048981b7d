// The low-level SHA-256 interface keeps its state in a plain struct that can be copied, which
// the EVP interface cannot do without an allocation; it runs the same code (the CPU's SHA
// extensions where present).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "protocol/relay_key_schedule.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace morvi::protocol {

namespace {

constexpr std::size_t kBlock = 64;
static_assert(sizeof(SHA256_CTX) <= RelayKeySchedule::kStateSize);
static_assert(alignof(SHA256_CTX) <= 16);

SHA256_CTX* as_ctx(std::array<std::uint8_t, RelayKeySchedule::kStateSize>& bytes) {
  return reinterpret_cast<SHA256_CTX*>(bytes.data());
}

}  // namespace

RelayKeySchedule::RelayKeySchedule(const RelayKey& key) {
  std::uint8_t inner_pad[kBlock];
  std::uint8_t outer_pad[kBlock];
  // The key, shorter than a block, is zero-padded and XORed with the pads.
  for (std::size_t i = 0; i < kBlock; ++i) {
    const std::uint8_t k = i < key.size() ? key[i] : 0;
    inner_pad[i] = static_cast<std::uint8_t>(k ^ 0x36);
    outer_pad[i] = static_cast<std::uint8_t>(k ^ 0x5C);
  }
  SHA256_Init(as_ctx(inner_));
  SHA256_Update(as_ctx(inner_), inner_pad, kBlock);
  SHA256_Init(as_ctx(outer_));
  SHA256_Update(as_ctx(outer_), outer_pad, kBlock);
  OPENSSL_cleanse(inner_pad, sizeof inner_pad);
  OPENSSL_cleanse(outer_pad, sizeof outer_pad);
  ready_ = true;
}

RelayKeySchedule::~RelayKeySchedule() {
  OPENSSL_cleanse(inner_.data(), inner_.size());
  OPENSSL_cleanse(outer_.data(), outer_.size());
}

ByteArray<32> RelayKeySchedule::tag(const ByteArray<16>& circuit_id, ByteView payload) const {
  SHA256_CTX ctx;
  std::memcpy(&ctx, inner_.data(), sizeof ctx);
  SHA256_Update(&ctx, circuit_id.data(), circuit_id.size());
  SHA256_Update(&ctx, payload.data(), payload.size());
  ByteArray<32> inner{};
  SHA256_Final(inner.data(), &ctx);
  std::memcpy(&ctx, outer_.data(), sizeof ctx);
  SHA256_Update(&ctx, inner.data(), inner.size());
  ByteArray<32> out{};
  SHA256_Final(out.data(), &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return out;
}

}  // namespace morvi::protocol
