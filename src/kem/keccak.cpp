/*
 * Hashes byte strings by XORing them into a 200-byte state and scrambling that state with a fixed
 * permutation. Absorbing fills the first rate_ bytes of the state and permutes at each full block;
 * the first squeeze pads the last block, permutes, and then reads output from the same bytes. One
 * offset serves both phases, so input must be complete before output starts. The one-shot
 * functions at the end each run this sequence on a local sponge.
 */
#include "kem/keccak.hpp"

#include <sodium.h>

#include <cstring>

#include "base/panic.hpp"

namespace morvi::kem {
namespace {

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets r[x + 5y] of the rho step.
constexpr std::array<int, 25> kRho = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                      25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// The zero case is needed because kRho[0] is 0 and shifting a 64-bit value by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t v, int n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

}  // namespace

// The loops have constant bounds; unrolling them lets the compiler keep all 25 lanes in
// registers, which more than triples the speed of ML-KEM, where Keccak dominates.
void keccak_f1600(KeccakState& state) {
  std::uint64_t a[25];
  std::memcpy(a, state.data(), sizeof a);
  for (std::uint64_t rc : kRoundConstants) {
    std::uint64_t c[5], b[25];
#pragma GCC unroll 5
    // All five column parities are taken before any lane changes, since each column's correction
    // depends on two other columns.
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      std::uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // rho and pi: B[y, 2x + 3y] = rot(A[x, y], r[x, y])
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
#pragma GCC unroll 5
      // Lanes move as they rotate, so the result needs a second array: a[1] (x = 1, y = 0) is
      // rotated by 1 and lands in b[10].
      for (int y = 0; y < 5; ++y) b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y], kRho[x + 5 * y]);
    }
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    a[0] ^= rc;
  }
  std::memcpy(state.data(), a, sizeof a);
}

KeccakSponge::KeccakSponge(std::size_t rate_bytes, std::uint8_t domain) : rate_(rate_bytes), domain_(domain) {}

KeccakSponge::~KeccakSponge() { sodium_memzero(state_.data(), sizeof state_); }

// Bytes enter lane by lane in little-endian order, which is what FIPS 202's bit order means
// for byte strings.
void KeccakSponge::absorb(ByteView data) {
  // This panics even for empty data.
  if (squeezing_) panic("Keccak sponge absorbed after squeezing");
  std::size_t i = 0;
  while (i < data.size()) {
    // With 3 bytes absorbed, a 13-byte call takes five single bytes to reach offset 8, then one
    // whole lane.
    if (offset_ % 8 == 0 && data.size() - i >= 8) {
      // Whole lanes at a time (the rates are multiples of 8).
      std::uint64_t lane = 0;
      for (int k = 7; k >= 0; --k) lane = (lane << 8) | data[i + static_cast<std::size_t>(k)];
      state_[offset_ / 8] ^= lane;
      offset_ += 8;
      i += 8;
    } else {
      state_[offset_ / 8] ^= static_cast<std::uint64_t>(data[i++]) << (8 * (offset_ % 8));
      ++offset_;
    }
    // Permuting at once keeps offset_ below rate_ between calls, so the padding always has a free
    // byte.
    if (offset_ == rate_) {
      keccak_f1600(state_);
      offset_ = 0;
    }
  }
}

void KeccakSponge::finish_absorbing() {
  // For SHA3-256 after 3 bytes, the domain byte goes into byte 3 and 0x80 into byte 135. When only
  // one byte is free both land in it, giving 0x86, which XOR handles without a special case.
  state_[offset_ / 8] ^= static_cast<std::uint64_t>(domain_) << (8 * (offset_ % 8));
  state_[(rate_ - 1) / 8] ^= 0x80ULL << (8 * ((rate_ - 1) % 8));
  keccak_f1600(state_);
  offset_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<std::uint8_t> out) {
  // Even an empty first squeeze ends absorbing.
  if (!squeezing_) finish_absorbing();
  std::size_t i = 0;
  while (i < out.size()) {
    // The permutation waits until more output is wanted, so several short squeezes yield the same
    // stream as one long one.
    if (offset_ == rate_) {
      keccak_f1600(state_);
      offset_ = 0;
    }
    if (offset_ % 8 == 0 && out.size() - i >= 8) {
      std::uint64_t lane = state_[offset_ / 8];
      for (int k = 0; k < 8; ++k) out[i + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(lane >> (8 * k));
      offset_ += 8;
      i += 8;
    } else {
      out[i++] = static_cast<std::uint8_t>(state_[offset_ / 8] >> (8 * (offset_ % 8)));
      ++offset_;
    }
  }
}

ByteArray<32> sha3_256(ByteView data) {
  Sha3_256 h;
  h.absorb(data);
  return h.finish();
}

ByteArray<64> sha3_512(ByteView data) {
  Sha3_512 h;
  h.absorb(data);
  return h.finish();
}

// The length of out decides how much is produced; a shorter output is a prefix of a longer one.
void shake128(ByteView data, std::span<std::uint8_t> out) {
  Shake128 x;
  x.absorb(data);
  x.squeeze(out);
}

void shake256(ByteView data, std::span<std::uint8_t> out) {
  Shake256 x;
  x.absorb(data);
  x.squeeze(out);
}

}  // namespace morvi::kem
