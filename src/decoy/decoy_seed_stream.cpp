/*
 * Hashes the seed with a running counter and hands the digest out in 64-bit pieces, so equal seeds
 * give equal draws in the same order.
 */
#include "decoy/decoy_seed_stream.hpp"

#include <openssl/evp.h>

#include "base/panic.hpp"

namespace morvi::decoy {

DecoySeedStream::DecoySeedStream(const ByteArray<32>& seed) : seed_(seed) {}

void DecoySeedStream::next_block() {
  std::uint8_t message[40];
  for (std::size_t i = 0; i < 32; ++i) message[i] = seed_[i];
  // Highest octet first: counter 1 becomes seven zero octets and then 1.
  for (std::size_t i = 0; i < 8; ++i) message[32 + i] = static_cast<std::uint8_t>(counter_ >> (56 - 8 * i));
  unsigned int length = 0;
  // SHA-256 of 40 bytes cannot fail short of the library being unusable.
  if (EVP_Digest(message, sizeof message, block_.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    panic("SHA-256 unavailable");
  }
  ++counter_;
  offset_ = 0;
}

std::uint64_t DecoySeedStream::draw() {
  // The offset moves 0, 8, 16, 24, 32; at 32 nothing is left.
  if (block_.size() - offset_ < 8) next_block();
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | block_[offset_ + i];
  offset_ += 8;
  return value;
}

}  // namespace morvi::decoy
