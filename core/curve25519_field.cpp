/*
 * Computes with field elements held as five 51-bit limbs. Addition, subtraction and multiplication
 * form wide limb sums and end in one shared carry step, which brings the limbs back to a size the
 * next operation can take. Limbs may therefore stand for a value that is not fully reduced, and
 * one value can have several limb forms. Only the byte encoding is unique, so the equality and
 * zero tests go through it.
 */
#include "core/curve25519_field.hpp"

namespace morvi::core {
namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

// Brings every limb below 2^51 plus a small excess; the carry out of the top limb wraps
// around times 19 (2^255 = 19 modulo p).
FieldElement carried(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  // The carries must run upward first, so that the top limb has received everything before its
  // overflow is folded back. After a multiplication that overflow is about 5 * 2^51, and times 19
  // it is 95 * 2^51. Limb 1 takes the resulting carry of roughly 95 and is not carried again, so
  // it alone may end slightly above 51 bits.
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  const u128 low = (r0 & kMask51) + (r4 >> 51) * 19;
  return FieldElement{{static_cast<std::uint64_t>(low) & kMask51,
                       (static_cast<std::uint64_t>(r1) & kMask51) + static_cast<std::uint64_t>(low >> 51),
                       static_cast<std::uint64_t>(r2) & kMask51, static_cast<std::uint64_t>(r3) & kMask51,
                       static_cast<std::uint64_t>(r4) & kMask51}};
}

// Each squaring doubles the exponent, so the result is a^(2^times), the exponent shifted left by
// that many bits.
FieldElement square_times(FieldElement a, int times) {
  for (int i = 0; i < times; ++i) a = field_square(a);
  return a;
}

}  // namespace

FieldElement field_from_bytes(const ByteArray<32>& bytes) {
  auto load64 = [&](int at) {
    std::uint64_t v = 0;
    // Goes from the highest byte down, so bytes[at] ends up as the lowest byte whatever the
    // machine's byte order.
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[static_cast<std::size_t>(at + i)];
    return v;
  };
  const std::uint64_t w0 = load64(0), w1 = load64(8), w2 = load64(16), w3 = load64(24);
  // Limb i starts at bit 51 * i, so the middle limbs straddle two words. Limb 1, for example,
  // takes the top 13 bits of w0 and the low 38 bits of w1. The last limb starts at bit 204, which
  // is bit 12 of w3, and its mask drops bit 255.
  return FieldElement{{w0 & kMask51, ((w0 >> 51) | (w1 << 13)) & kMask51, ((w1 >> 38) | (w2 << 26)) & kMask51,
                       ((w2 >> 25) | (w3 << 39)) & kMask51, (w3 >> 12) & kMask51}};
}

ByteArray<32> field_to_bytes(const FieldElement& a) {
  std::uint64_t h[5] = {a.limb[0], a.limb[1], a.limb[2], a.limb[3], a.limb[4]};
  // Two rounds of carries leave every limb below 2^51 (a second wrap-around happens only when
  // the first one's carry ran through every limb, which leaves them all small).
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      h[i + 1] += h[i] >> 51;
      h[i] &= kMask51;
    }
    h[0] += 19 * (h[4] >> 51);
    h[4] &= kMask51;
  }
  h[1] += h[0] >> 51;
  h[0] &= kMask51;
  // h < 2^255 now; subtract p once when h >= p, that is when h + 19 reaches 2^255.
  std::uint64_t q = (h[0] + 19) >> 51;
  // The carry out of the top limb leaves q as 0 or 1. For h = p the lowest limb is 2^51 - 19, so
  // adding 19 carries through every limb and q is 1. Adding 19 and dropping 2^255 then subtracts p
  // and leaves zero.
  for (int i = 1; i < 5; ++i) q = (h[i] + q) >> 51;
  h[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 51;
    h[i] &= kMask51;
  }
  h[4] &= kMask51;  // drops the 2^255 that 19 q carried up
  // Packs 5 * 51 = 255 bits into four words. Word 0 holds limb 0 and the low 13 bits of limb 1,
  // and each later word starts with what remains of the limb before. The last word gets 12 + 51 =
  // 63 bits, so bit 255 stays clear.
  const std::uint64_t words[4] = {h[0] | (h[1] << 51), (h[1] >> 13) | (h[2] << 38), (h[2] >> 26) | (h[3] << 25),
                                  (h[3] >> 39) | (h[4] << 12)};
  ByteArray<32> out{};
  for (std::size_t w = 0; w < 4; ++w) {
    for (std::size_t i = 0; i < 8; ++i) out[8 * w + i] = static_cast<std::uint8_t>(words[w] >> (8 * i));
  }
  return out;
}

FieldElement field_add(const FieldElement& a, const FieldElement& b) {
  return carried(u128{a.limb[0]} + b.limb[0], u128{a.limb[1]} + b.limb[1], u128{a.limb[2]} + b.limb[2],
                 u128{a.limb[3]} + b.limb[3], u128{a.limb[4]} + b.limb[4]);
}

FieldElement field_sub(const FieldElement& a, const FieldElement& b) {
  // a + 4p - b: every limb of 4p exceeds the largest limb b can have, so nothing goes negative.
  constexpr std::uint64_t kFourP0 = (std::uint64_t{1} << 53) - 76;
  // These are four times the limbs of p, 2^51 - 19 and 2^51 - 1. Adding a multiple of p leaves the
  // value unchanged modulo p, while a limb that went below zero would wrap in the unsigned type
  // and corrupt the carries.
  constexpr std::uint64_t kFourP = (std::uint64_t{1} << 53) - 4;
  return carried(u128{a.limb[0]} + kFourP0 - b.limb[0], u128{a.limb[1]} + kFourP - b.limb[1],
                 u128{a.limb[2]} + kFourP - b.limb[2], u128{a.limb[3]} + kFourP - b.limb[3],
                 u128{a.limb[4]} + kFourP - b.limb[4]);
}

FieldElement field_mul(const FieldElement& a, const FieldElement& b) {
  const std::uint64_t* x = a.limb;
  const std::uint64_t* y = b.limb;
  // A product x[i] * y[j] has weight 2^(51(i + j)). From i + j = 5 on it wraps past 2^255 and
  // returns five limbs lower times 19, so x[3] * y[4] lands in r2. Multiplying y by 19 beforehand
  // fits 64 bits only because limbs stay near 51 bits.
  const std::uint64_t y1_19 = 19 * y[1], y2_19 = 19 * y[2], y3_19 = 19 * y[3], y4_19 = 19 * y[4];
  const u128 r0 = u128{x[0]} * y[0] + u128{x[1]} * y4_19 + u128{x[2]} * y3_19 + u128{x[3]} * y2_19 +
                  u128{x[4]} * y1_19;
  const u128 r1 = u128{x[0]} * y[1] + u128{x[1]} * y[0] + u128{x[2]} * y4_19 + u128{x[3]} * y3_19 +
                  u128{x[4]} * y2_19;
  const u128 r2 = u128{x[0]} * y[2] + u128{x[1]} * y[1] + u128{x[2]} * y[0] + u128{x[3]} * y4_19 +
                  u128{x[4]} * y3_19;
  const u128 r3 = u128{x[0]} * y[3] + u128{x[1]} * y[2] + u128{x[2]} * y[1] + u128{x[3]} * y[0] +
                  u128{x[4]} * y4_19;
  const u128 r4 = u128{x[0]} * y[4] + u128{x[1]} * y[3] + u128{x[2]} * y[2] + u128{x[3]} * y[1] +
                  u128{x[4]} * y[0];
  return carried(r0, r1, r2, r3, r4);
}

FieldElement field_square(const FieldElement& a) { return field_mul(a, a); }

FieldElement field_pow_p58(const FieldElement& z) {
  // (p - 5) / 8 = 2^252 - 3, by the usual chain of squarings: z^(2^k - 1) for growing k.
  const FieldElement z2 = field_square(z);                             // 2
  const FieldElement z9 = field_mul(z, square_times(z2, 2));           // 9
  const FieldElement z11 = field_mul(z2, z9);                          // 11
  // Exponents add under multiplication: 2 * 11 + 9 = 31. Each later step shifts a run of one bits
  // left and fills the gap with another run, as in 31 * 32 + 31 = 1023.
  const FieldElement z_5 = field_mul(z9, field_square(z11));           // 2^5 - 1
  const FieldElement z_10 = field_mul(square_times(z_5, 5), z_5);      // 2^10 - 1
  const FieldElement z_20 = field_mul(square_times(z_10, 10), z_10);   // 2^20 - 1
  const FieldElement z_40 = field_mul(square_times(z_20, 20), z_20);   // 2^40 - 1
  const FieldElement z_50 = field_mul(square_times(z_40, 10), z_10);   // 2^50 - 1
  const FieldElement z_100 = field_mul(square_times(z_50, 50), z_50);  // 2^100 - 1
  const FieldElement z_200 = field_mul(square_times(z_100, 100), z_100);  // 2^200 - 1
  const FieldElement z_250 = field_mul(square_times(z_200, 50), z_50);    // 2^250 - 1
  // Two squarings and one more factor give 4 * (2^250 - 1) + 1 = 2^252 - 3.
  return field_mul(square_times(z_250, 2), z);                            // 2^252 - 3
}

// Comparing limbs directly would be wrong, since 0 and p, for example, are the same element with
// different limbs.
bool field_equal(const FieldElement& a, const FieldElement& b) { return field_to_bytes(a) == field_to_bytes(b); }

bool field_is_zero(const FieldElement& a) { return field_to_bytes(a) == ByteArray<32>{}; }

}  // namespace morvi::core
