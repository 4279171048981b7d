#pragma once
// A fixed-size byte array that holds key material and overwrites itself with zeros when it
// is destroyed, so secrets never outlive their owner in freed memory.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"

namespace morvi {

template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(const ByteArray<N>& bytes) : bytes_(bytes) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { sodium_memzero(bytes_.data(), N); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  ByteArray<N>& bytes() { return bytes_; }
  const ByteArray<N>& bytes() const { return bytes_; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  ByteView view() const { return bytes_; }

 private:
  ByteArray<N> bytes_{};
};

}  // namespace morvi
