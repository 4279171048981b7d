// OpenSSL 3 marks the low-level SHA-256 calls deprecated but keeps them; they are used here
// because their state is a plain struct that can be copied, while every EVP digest
// initialisation allocates a fresh context.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "leg_tagger.hpp"

#include <openssl/crypto.h>

#include <stdexcept>

namespace relay_load {

namespace {
constexpr std::size_t kBlock = 64;
}

LegTagger::LegTagger(morvi::ByteView key) {
  if (key.size() > kBlock) throw std::invalid_argument("HMAC key longer than one block");
  std::uint8_t inner_pad[kBlock];
  std::uint8_t outer_pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) {
    const std::uint8_t k = i < key.size() ? key[i] : 0;
    inner_pad[i] = static_cast<std::uint8_t>(k ^ 0x36);
    outer_pad[i] = static_cast<std::uint8_t>(k ^ 0x5C);
  }
  SHA256_Init(&inner_);
  SHA256_Update(&inner_, inner_pad, kBlock);
  SHA256_Init(&outer_);
  SHA256_Update(&outer_, outer_pad, kBlock);
  OPENSSL_cleanse(inner_pad, kBlock);
  OPENSSL_cleanse(outer_pad, kBlock);
}

std::array<std::uint8_t, 32> LegTagger::mac(morvi::ByteView head, morvi::ByteView body) const {
  SHA256_CTX ctx = inner_;
  std::array<std::uint8_t, 32> inner{};
  SHA256_Update(&ctx, head.data(), head.size());
  SHA256_Update(&ctx, body.data(), body.size());
  SHA256_Final(inner.data(), &ctx);
  ctx = outer_;
  std::array<std::uint8_t, 32> out{};
  SHA256_Update(&ctx, inner.data(), inner.size());
  SHA256_Final(out.data(), &ctx);
  return out;
}

}  // namespace relay_load
