/*
 * Turns a seed, a message or a ciphertext into ML-KEM-768 keys and shared secrets through
 * arithmetic on polynomials of 256 coefficients mod 3329. Key generation and encryption expand
 * short seeds into noise polynomials and a public matrix, multiply in the NTT domain and pack the
 * results into bytes; decapsulation decrypts, encrypts again and picks its output by comparing
 * ciphertexts. One Sha3Context serves a whole operation and its failure is sticky, so the
 * functions returning a Result check failed() before they hand anything out. Coefficients stay
 * below q between steps, which the additions and encoders rely on.
 */
#include "kem/ml_kem.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "kem/sample_ntt.hpp"
#include "kem/sha3.hpp"

namespace morvi::kem {
namespace {

constexpr int kN = 256;
constexpr std::uint32_t kQ = 3329;
constexpr int kK = 3;
// Bits kept per coefficient of u and of v in the ciphertext: 3 * 256 * 10 bits make 960 bytes and
// 256 * 4 bits make 128, together 1088.
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kEta = 2;                   // eta1 and eta2 are both 2 for ML-KEM-768
constexpr std::size_t kPrfBytes = 64 * kEta;      // PRF output feeding one CBD sample
constexpr std::size_t kPolyBytes = 384;           // ByteEncode_12 of one polynomial
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;
constexpr std::size_t kC1Bytes = 32 * kDu * kK;   // 960
constexpr std::size_t kC2Bytes = 32 * kDv;        // 128
constexpr std::size_t kDkPkeBytes = kPolyVecBytes;
// The decapsulation key is four fields back to back: s_hat at 0, the encapsulation key at 1152,
// its hash at 2336 and z at 2368, ending at 2400. Key generation writes at these offsets and
// decapsulation reads at them.
constexpr std::size_t kEkOffsetInDk = kDkPkeBytes;
constexpr std::size_t kHashOffsetInDk = kEkOffsetInDk + kMlKem768EncapsulationKeySize;
constexpr std::size_t kZOffsetInDk = kHashOffsetInDk + 32;
// Ties the sizes derived here to the public constants, so a changed parameter stops the build
// instead of running past a caller's buffer.
static_assert(kC1Bytes + kC2Bytes == kMlKem768CiphertextSize);
static_assert(kPolyVecBytes + 32 == kMlKem768EncapsulationKeySize);
static_assert(kZOffsetInDk + 32 == kMlKem768DecapsulationKeySize);

// Coefficients are kept fully reduced, in [0, q).
using Poly = NttPolynomial;
using PolyVec = std::array<Poly, kK>;
using Accumulator = std::array<std::uint32_t, kN>;

// sodium_memzero is not optimised away as a plain memset before return may be. The size comes from
// the referenced type, so pass arrays and objects themselves: a pointer argument would clear only
// the pointer.
template <class... T>
void wipe(T&... objects) {
  (sodium_memzero(&objects, sizeof objects), ...);
}

// Hides a value from the optimiser so a mask derived from a secret is never turned back
// into a branch.
inline std::uint32_t value_barrier(std::uint32_t v) {
  // The empty assembly claims to read and rewrite v, so the compiler can assume nothing about its
  // value afterwards.
  __asm__("" : "+r"(v));
  return v;
}

// ---- Arithmetic mod q, branch-free -------------------------------------------------------

// a in [0, 2q) -> a mod q.
inline std::uint16_t reduce_once(std::uint32_t a) {
  std::int32_t r = static_cast<std::int32_t>(a) - static_cast<std::int32_t>(kQ);
  // The arithmetic shift gives all ones for a negative r and zero otherwise, so q is added back
  // only when the subtraction went below zero: a = 5 gives -3324 and then 5, a = 3330 gives 1 and
  // stays.
  r += (r >> 31) & static_cast<std::int32_t>(kQ);
  return static_cast<std::uint16_t>(r);
}

// Barrett reduction of any 32-bit value: t underestimates a / q by at most one.
inline std::uint16_t reduce(std::uint32_t a) {
  constexpr std::uint64_t kBarrett = (std::uint64_t{1} << 32) / kQ;
  // The 64-bit constant widens the product, so it cannot overflow. For a = 6658 = 2q the estimate
  // is t = 1, not 2; that leaves 3329, which reduce_once takes to 0.
  std::uint32_t t = static_cast<std::uint32_t>((a * kBarrett) >> 32);
  return reduce_once(a - t * kQ);
}

inline std::uint16_t mul(std::uint32_t a, std::uint32_t b) { return reduce(a * b); }
inline std::uint16_t add(std::uint32_t a, std::uint32_t b) { return reduce_once(a + b); }
// Adding q first keeps the unsigned difference from wrapping; with a and b below q the argument
// lies in 1 to 2q - 1, as reduce_once needs.
inline std::uint16_t sub(std::uint32_t a, std::uint32_t b) { return reduce_once(a + kQ - b); }

// floor(a / q) for a < 2^23 by multiplication: 2^35 / q rounded up is exact in that range,
// and a compiler division might not be constant-time on every target.
inline std::uint32_t div_q(std::uint32_t a) {
  constexpr std::uint64_t kMagic = ((std::uint64_t{1} << 35) + kQ - 1) / kQ;
  return static_cast<std::uint32_t>((a * kMagic) >> 35);
}

template <int D>
inline std::uint16_t compress(std::uint16_t x) {
  // Rounds x * 2^D / q to the nearest integer, then wraps 2^D to 0. For D = 1, x = 832 gives 3328
  // / 3329 = 0, x = 833 gives 1, and x = 2497 gives 2, masked to 0; so 833 to 2496 map to 1. For D
  // = 10 the dividend is at most 3409536, inside div_q's range.
  return static_cast<std::uint16_t>(div_q((static_cast<std::uint32_t>(x) << D) + kQ / 2) & ((1u << D) - 1));
}

template <int D>
inline std::uint16_t decompress(std::uint16_t y) {
  // Rounds y * q / 2^D to the nearest integer, which stays below q for y below 2^D. For D = 1, 0
  // stays 0 and 1 becomes 3330 / 2 = 1665, about half of q.
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(y) * kQ + (1u << (D - 1))) >> D);
}

// ---- NTT tables: zeta = 17, the 256th root of unity mod q --------------------------------

constexpr std::uint32_t pow_mod(std::uint32_t base, std::uint32_t exp) {
  std::uint32_t result = 1;
  // Evaluated during compilation to fill the constexpr tables, so this division never sees a
  // secret.
  for (std::uint32_t i = 0; i < exp; ++i) result = result * base % kQ;
  return result;
}

// Reverses the low seven bits, the order in which the NTT loops consume their roots: 1 becomes 64
// and 3 becomes 96, so kZetas[1] is 17^64 = 1729 mod q.
constexpr std::uint32_t bitrev7(std::uint32_t i) {
  std::uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
  return r;
}

constexpr std::array<std::uint16_t, 128> make_zetas() {
  std::array<std::uint16_t, 128> z{};
  for (std::uint32_t i = 0; i < 128; ++i) z[i] = static_cast<std::uint16_t>(pow_mod(17, bitrev7(i)));
  return z;
}

// The odd powers of 17, one for each pair of coefficients in multiply_ntts_accumulate. Neighbours
// are negatives of each other, since 17^128 = -1: the first two are 17 and 3312.
constexpr std::array<std::uint16_t, 128> make_gammas() {
  std::array<std::uint16_t, 128> g{};
  for (std::uint32_t i = 0; i < 128; ++i) g[i] = static_cast<std::uint16_t>(pow_mod(17, 2 * bitrev7(i) + 1));
  return g;
}

constexpr auto kZetas = make_zetas();
constexpr auto kGammas = make_gammas();
constexpr std::uint32_t kInv128 = 3303;  // 128^-1 mod q
static_assert(kInv128 * 128 % kQ == 1);

// Seven in-place layers use 1 + 2 + ... + 64 = 127 roots, kZetas[1] to kZetas[127]. They stop at
// len = 2 because q has no 512th root of unity, so the result is 128 residues of degree one, not
// 256 single values.
void ntt(Poly& f) {
  std::size_t i = 1;
  for (std::size_t len = 128; len >= 2; len /= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      std::uint32_t zeta = kZetas[i++];
      for (std::size_t j = start; j < start + len; ++j) {
        std::uint16_t t = mul(zeta, f[j + len]);
        f[j + len] = sub(f[j], t);
        f[j] = add(f[j], t);
      }
    }
  }
}

void inverse_ntt(Poly& f) {
  // Walking the table backwards pairs each block with a root whose product with the forward one is
  // -1, as in 1729 * 1729 = 898 * 3329 - 1. The reversed subtraction below absorbs that sign, so
  // no table of inverses is needed.
  std::size_t i = 127;
  for (std::size_t len = 2; len <= 128; len *= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      std::uint32_t zeta = kZetas[i--];
      for (std::size_t j = start; j < start + len; ++j) {
        std::uint16_t t = f[j];
        f[j] = add(t, f[j + len]);
        f[j + len] = mul(zeta, sub(f[j + len], t));
      }
    }
  }
  // Each of the seven layers doubled the values, leaving a factor of 2^7 = 128 to remove.
  for (auto& c : f) c = mul(c, kInv128);
}

// acc += f * g in the NTT domain (pairs of degree-one products mod X^2 - gamma). Each call
// adds less than 2^25 per coefficient, so a few calls fit in 32 bits before reducing.
void multiply_ntts_accumulate(Accumulator& acc, const Poly& f, const Poly& g) {
  for (std::size_t i = 0; i < 128; ++i) {
    std::uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // a1 * b1 is reduced before it meets gamma, because the product of three factors near q would
    // not fit in 32 bits.
    acc[2 * i] += a0 * b0 + static_cast<std::uint32_t>(mul(a1, b1)) * kGammas[i];
    acc[2 * i + 1] += a0 * b1 + a1 * b0;
  }
}

void reduce_accumulator(const Accumulator& acc, Poly& out) {
  for (std::size_t i = 0; i < kN; ++i) out[i] = reduce(acc[i]);
}

void poly_add(Poly& f, const Poly& g) {
  for (std::size_t i = 0; i < kN; ++i) f[i] = add(f[i], g[i]);
}

// ---- Encodings ---------------------------------------------------------------------------

template <int D>
void byte_encode(const Poly& f, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint16_t c : f) {
    // Nothing masks c, so it must be below 2^D or its high bits would spill into the next value.
    // At most 7 bits wait from earlier coefficients, so 32 bits suffice. A polynomial has 256 * D
    // bits, a whole number of bytes, so exactly 32 * D are written and none remain in acc.
    acc |= static_cast<std::uint32_t>(c) << bits;
    bits += D;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

template <int D>
void byte_decode(const std::uint8_t* in, Poly& f) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto& c : f) {
    // Bytes are fetched only when the next value needs them, so exactly 32 * D bytes of input are
    // read. For D = 12, the first value takes two bytes and leaves 4 bits for the second.
    while (bits < D) {
      acc |= static_cast<std::uint32_t>(*in++) << bits;
      bits += 8;
    }
    c = static_cast<std::uint16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
}

// ByteDecode_12 reads integers mod q: 12-bit values of 3329 and above wrap.
void byte_decode12(const std::uint8_t* in, Poly& f) {
  byte_decode<12>(in, f);
  for (auto& c : f) c = reduce_once(c);
}

// ---- Sampling ----------------------------------------------------------------------------

// SamplePolyCBD_2 over PRF_2(seed, nonce) = SHAKE256(seed || nonce, 128 bytes).
void sample_cbd(Sha3Context& sha3, const std::uint8_t* seed, std::uint8_t nonce, Poly& out) {
  std::array<std::uint8_t, kPrfBytes> prf;
  sha3.shake256({ByteView(seed, 32), ByteView(&nonce, 1)}, prf);
  for (std::size_t b = 0; b < kPrfBytes; ++b) {
    for (std::size_t half = 0; half < 2; ++half) {
      // Each nibble makes one coefficient, the sum of its low two bits minus the sum of its high
      // two: 0011 gives 2, and 1100 gives -2, stored as 3327. Adding q before subtracting keeps
      // the value unsigned.
      std::uint32_t bits = (prf[b] >> (4 * half)) & 0x0F;
      std::uint32_t x_sum = (bits & 1) + ((bits >> 1) & 1);
      std::uint32_t y_sum = ((bits >> 2) & 1) + ((bits >> 3) & 1);
      out[2 * b + half] = reduce_once(x_sum + kQ - y_sum);
    }
  }
  wipe(prf);
}

// ---- K-PKE -------------------------------------------------------------------------------

// Encryption of the 32-byte message m under ek with the randomness r.
void pke_encrypt(Sha3Context& sha3, const std::uint8_t* ek, const std::uint8_t* m, const std::uint8_t* r,
                 std::uint8_t* ct) {
  PolyVec t_hat, y_hat, u;
  Poly e2, v, mu, a;
  Accumulator acc;
  for (int i = 0; i < kK; ++i) byte_decode12(ek + i * kPolyBytes, t_hat[i]);
  const std::span<const std::uint8_t, 32> rho(ek + kPolyVecBytes, 32);

  // The nonce runs through 0 to 2 for y, 3 to 5 for e1 and 6 for e2. Decapsulation must reproduce
  // the ciphertext byte for byte, so this order is part of the result.
  std::uint8_t nonce = 0;
  for (int i = 0; i < kK; ++i) sample_cbd(sha3, r, nonce++, y_hat[i]);
  for (int i = 0; i < kK; ++i) sample_cbd(sha3, r, nonce++, u[i]);  // e1, added after the inverse NTT
  sample_cbd(sha3, r, nonce++, e2);
  for (auto& p : y_hat) ntt(p);

  // u = NTT^-1(A^T y) + e1, where A^T[i][j] = A[j][i] = SampleNTT(rho || i || j).
  for (int i = 0; i < kK; ++i) {
    acc.fill(0);
    for (int j = 0; j < kK; ++j) {
      sample_ntt(sha3, rho, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j), a);
      multiply_ntts_accumulate(acc, a, y_hat[j]);
    }
    Poly product;
    reduce_accumulator(acc, product);
    inverse_ntt(product);
    poly_add(u[i], product);
    wipe(product);
  }

  acc.fill(0);
  for (int i = 0; i < kK; ++i) multiply_ntts_accumulate(acc, t_hat[i], y_hat[i]);
  reduce_accumulator(acc, v);
  inverse_ntt(v);
  poly_add(v, e2);
  byte_decode<1>(m, mu);
  // Each message bit becomes 0 or 1665, by multiplication and not by a branch on the bit.
  // pke_decrypt recovers it by rounding.
  for (auto& c : mu) c = decompress<1>(c);
  poly_add(v, mu);

  for (int i = 0; i < kK; ++i) {
    Poly compressed;
    // Compression discards low bits, so u and v must be back in the ordinary domain here; rounding
    // errors made on NTT values would not stay small.
    for (int n = 0; n < kN; ++n) compressed[n] = compress<kDu>(u[i][n]);
    byte_encode<kDu>(compressed, ct + i * 32 * kDu);
  }
  Poly compressed;
  for (int n = 0; n < kN; ++n) compressed[n] = compress<kDv>(v[n]);
  byte_encode<kDv>(compressed, ct + kC1Bytes);
  wipe(y_hat, u, e2, v, mu, acc, compressed);
}

void pke_decrypt(const std::uint8_t* dk_pke, const std::uint8_t* ct, std::uint8_t* m) {
  PolyVec u, s_hat;
  Poly v, w;
  Accumulator acc;
  for (int i = 0; i < kK; ++i) {
    byte_decode<kDu>(ct + i * 32 * kDu, u[i]);
    for (auto& c : u[i]) c = decompress<kDu>(c);
    ntt(u[i]);
    byte_decode12(dk_pke + i * kPolyBytes, s_hat[i]);
  }
  byte_decode<kDv>(ct + kC1Bytes, v);
  for (auto& c : v) c = decompress<kDv>(c);

  acc.fill(0);
  for (int i = 0; i < kK; ++i) multiply_ntts_accumulate(acc, s_hat[i], u[i]);
  reduce_accumulator(acc, w);
  inverse_ntt(w);
  // v minus the product of s and u leaves the message term plus small noise, so each coefficient
  // lies near 0 or near 1665. Rounding to one bit removes the noise: 1700 gives 1, and 3300, which
  // is -29, gives 0.
  for (int n = 0; n < kN; ++n) w[n] = compress<1>(sub(v[n], w[n]));
  std::memset(m, 0, 32);
  byte_encode<1>(w, m);
  wipe(u, s_hat, v, w, acc);
}

// G(c) = SHA3-512(c) split into two 32-byte halves.
void hash_g(Sha3Context& sha3, ByteView a, ByteView b, std::uint8_t* first, std::uint8_t* second) {
  ByteArray<64> out;
  sha3.sha3_512({a, b}, out);
  std::memcpy(first, out.data(), 32);
  std::memcpy(second, out.data() + 32, 32);
  wipe(out);
}

// The decapsulation key's stored H(ek) equals SHA3-256 of its embedded encapsulation key.
// Both are public, so an ordinary comparison will do.
bool stored_hash_matches(Sha3Context& sha3, const std::uint8_t* dk) {
  // A failed hash leaves h zeroed, so the answer counts only together with sha3.failed(), which
  // both callers consult.
  ByteArray<32> h;
  sha3.sha3_256({ByteView(dk + kEkOffsetInDk, kMlKem768EncapsulationKeySize)}, h);
  return std::memcmp(h.data(), dk + kHashOffsetInDk, h.size()) == 0;
}

// Reads 1152 bytes, so the length must be known beforehand. Three bytes hold two values: 00 0D 00
// gives 3328 and 0, which pass, while 01 0D 00 gives 3329 and fails.
bool modulus_check(const std::uint8_t* ek) {
  // Every 12-bit value must already be reduced; the key is public, so branching is fine.
  for (std::size_t i = 0; i < kPolyVecBytes; i += 3) {
    std::uint16_t d1 = static_cast<std::uint16_t>(ek[i] | ((ek[i + 1] & 0x0F) << 8));
    std::uint16_t d2 = static_cast<std::uint16_t>((ek[i + 1] >> 4) | (ek[i + 2] << 4));
    if (d1 >= kQ || d2 >= kQ) return false;
  }
  return true;
}

}  // namespace

std::string_view ml_kem_error_text(MlKemError error) {
  switch (error) {
    case MlKemError::InvalidEncapsulationKey:
      return "invalid ML-KEM-768 encapsulation key";
    case MlKemError::InvalidDecapsulationKey:
      return "invalid ML-KEM-768 decapsulation key";
    case MlKemError::HashFailed:
      return "ML-KEM-768 hashing failed (OpenSSL SHA-3)";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new enumerator lacks its text.
  return "invalid ML-KEM-768 key";
}

Result<MlKem768KeyPair, MlKemError> ml_kem768_keygen(const MlKem768Seed& seed) {
  Sha3Context sha3;
  MlKem768KeyPair out;
  const std::uint8_t* d = seed.data();
  const std::uint8_t* z = seed.data() + 32;

  // (rho, sigma) = G(d || k): the domain byte k separates parameter sets.
  std::uint8_t rho[32], sigma[32];
  const std::uint8_t k_byte = kK;
  hash_g(sha3, ByteView(d, 32), ByteView(&k_byte, 1), rho, sigma);

  PolyVec s_hat, t_hat;
  Poly a;
  Accumulator acc;
  std::uint8_t nonce = 0;
  for (auto& p : s_hat) sample_cbd(sha3, sigma, nonce++, p);
  for (auto& p : t_hat) sample_cbd(sha3, sigma, nonce++, p);  // e, becomes t = A s + e
  for (auto& p : s_hat) ntt(p);
  for (auto& p : t_hat) ntt(p);

  for (int i = 0; i < kK; ++i) {
    acc.fill(0);
    for (int j = 0; j < kK; ++j) {
      // Column before row: entry A[i][j] comes from rho || j || i. pke_encrypt passes its loop
      // indices the other way round, which gives it the transpose without storing a matrix.
      sample_ntt(sha3, rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i), a);
      multiply_ntts_accumulate(acc, a, s_hat[j]);
    }
    Poly product;
    reduce_accumulator(acc, product);
    // The sum stays in the NTT domain, the form in which both keys store their polynomials, so no
    // inverse transform follows. The add also leaves each coefficient below q, as modulus_check
    // demands of the key.
    poly_add(t_hat[i], product);
    wipe(product);
  }

  for (int i = 0; i < kK; ++i) byte_encode<12>(t_hat[i], out.ek.data() + i * kPolyBytes);
  std::memcpy(out.ek.data() + kPolyVecBytes, rho, 32);

  std::uint8_t* dk = out.dk.data();
  for (int i = 0; i < kK; ++i) byte_encode<12>(s_hat[i], dk + i * kPolyBytes);
  std::memcpy(dk + kEkOffsetInDk, out.ek.data(), out.ek.size());
  sha3.sha3_256({out.ek}, std::span<std::uint8_t, 32>(dk + kHashOffsetInDk, 32));
  std::memcpy(dk + kZOffsetInDk, z, 32);

  wipe(sigma, s_hat, t_hat, acc);
  if (sha3.failed()) return fail(MlKemError::HashFailed);
  return out;
}

bool ml_kem768_encapsulation_key_valid(ByteView ek) {
  // The length test must come first, since modulus_check reads a fixed number of bytes.
  return ek.size() == kMlKem768EncapsulationKeySize && modulus_check(ek.data());
}

bool ml_kem768_decapsulation_key_valid(ByteView dk) {
  if (dk.size() != kMlKem768DecapsulationKeySize) return false;
  Sha3Context sha3;
  return stored_hash_matches(sha3, dk.data()) && !sha3.failed();
}

Result<MlKem768Encapsulation, MlKemError> ml_kem768_encapsulate(const MlKem768EncapsulationKey& ek,
                                                                const MlKem768Message& m) {
  if (!modulus_check(ek.data())) return fail(MlKemError::InvalidEncapsulationKey);
  Sha3Context sha3;
  MlKem768Encapsulation out;
  std::uint8_t r[32];
  ByteArray<32> h;
  sha3.sha3_256({ek}, h);
  // The shared secret and the encryption randomness both come from m and H(ek), so decapsulation
  // can derive the same r from the recovered message and repeat the encryption.
  hash_g(sha3, m.view(), h, out.ss.data(), r);
  pke_encrypt(sha3, ek.data(), m.data(), r, out.ct.data());
  wipe(r);
  if (sha3.failed()) return fail(MlKemError::HashFailed);
  return out;
}

Result<MlKem768SharedSecret, MlKemError> ml_kem768_decapsulate(const MlKem768DecapsulationKey& dk,
                                                               const MlKem768Ciphertext& ct) {
  Sha3Context sha3;
  if (!stored_hash_matches(sha3, dk.data())) {
    return fail(sha3.failed() ? MlKemError::HashFailed : MlKemError::InvalidDecapsulationKey);
  }
  const std::uint8_t* ek = dk.data() + kEkOffsetInDk;
  const std::uint8_t* h = dk.data() + kHashOffsetInDk;
  const std::uint8_t* z = dk.data() + kZOffsetInDk;

  std::uint8_t m_prime[32], r_prime[32];
  MlKem768SharedSecret k_prime, k_bar;
  pke_decrypt(dk.data(), ct.data(), m_prime);
  hash_g(sha3, ByteView(m_prime, 32), ByteView(h, 32), k_prime.data(), r_prime);
  // The rejection secret is computed for every ciphertext, before the comparison, so the work done
  // does not show whether it will be used.
  sha3.shake256({ByteView(z, 32), ct}, k_bar.span());
  MlKem768Ciphertext c_prime;
  pke_encrypt(sha3, ek, m_prime, r_prime, c_prime.data());

  // Constant-time comparison and selection: which key comes out must not be observable.
  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < ct.size(); ++i) diff |= static_cast<std::uint32_t>(ct[i] ^ c_prime[i]);
  // diff is at most 255. Zero wraps to 0xFFFFFFFF and leaves 0xFF after the shift and mask, while
  // 1 to 255 become 0 to 254, which the shift clears.
  std::uint32_t equal = value_barrier(((diff - 1) >> 8) & 0xFF);  // 0xFF when equal, else 0
  MlKem768SharedSecret out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out.data()[i] = static_cast<std::uint8_t>((k_prime.data()[i] & equal) | (k_bar.data()[i] & ~equal));
  }
  wipe(m_prime, r_prime, c_prime);
  // After a hash failure the values above were built from zeros, so the selected key must not
  // leave this function.
  if (sha3.failed()) return fail(MlKemError::HashFailed);
  return out;
}

}  // namespace morvi::kem
