#pragma once
// Keccak-f[1600] and the four FIPS 202 functions ML-KEM needs: SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256. Sponges absorb incrementally so callers can hash concatenations
// (m || H(ek), rho || j || i) without building the joined buffer. A sponge may hold secret
// material, so its state is wiped when it is destroyed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"

namespace morvi::kem {

using KeccakState = std::array<std::uint64_t, 25>;

// The 24-round permutation, lanes in FIPS 202 order (x + 5y), little-endian.
void keccak_f1600(KeccakState& state);

// A Keccak sponge with a rate in bytes and the domain-separation byte of its function
// (0x06 for SHA3, 0x1F for SHAKE). Absorb, then squeeze any number of bytes; absorbing after
// the first squeeze is a programming error and panics.
class KeccakSponge {
 public:
  KeccakSponge(std::size_t rate_bytes, std::uint8_t domain);
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  void absorb(ByteView data);
  void squeeze(std::span<std::uint8_t> out);

 private:
  void finish_absorbing();

  KeccakState state_{};
  std::size_t rate_;
  std::size_t offset_ = 0;  // byte position inside the current block
  std::uint8_t domain_;
  bool squeezing_ = false;
};

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;
inline constexpr std::size_t kSha3_256Rate = 136;
inline constexpr std::size_t kSha3_512Rate = 72;

class Shake128 : public KeccakSponge {
 public:
  Shake128() : KeccakSponge(kShake128Rate, 0x1F) {}
};
class Shake256 : public KeccakSponge {
 public:
  Shake256() : KeccakSponge(kShake256Rate, 0x1F) {}
};
class Sha3_256 : public KeccakSponge {
 public:
  Sha3_256() : KeccakSponge(kSha3_256Rate, 0x06) {}
  ByteArray<32> finish() {
    ByteArray<32> out;
    squeeze(out);
    return out;
  }
};
class Sha3_512 : public KeccakSponge {
 public:
  Sha3_512() : KeccakSponge(kSha3_512Rate, 0x06) {}
  ByteArray<64> finish() {
    ByteArray<64> out;
    squeeze(out);
    return out;
  }
};

ByteArray<32> sha3_256(ByteView data);
ByteArray<64> sha3_512(ByteView data);
void shake128(ByteView data, std::span<std::uint8_t> out);
void shake256(ByteView data, std::span<std::uint8_t> out);

}  // namespace morvi::kem
