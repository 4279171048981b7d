#pragma once
// Arithmetic modulo p = 2^255 - 19, the field of Curve25519 and Edwards25519, for checks of
// public keys: five limbs of 51 bits in 64-bit words, products in 128 bits. Not constant
// time: only public values pass through it.

#include <cstdint>

#include "base/bytes.hpp"

namespace morvi::core {

struct FieldElement {
  // value = limb[0] + limb[1] 2^51 + ... + limb[4] 2^204; each limb a little above 2^51 at most.
  std::uint64_t limb[5];
};

// The 255 low bits of 32 little-endian bytes (bit 255 is ignored, as by X25519 and by
// Edwards point decoding, which keeps the sign of x there); not reduced modulo p.
FieldElement field_from_bytes(const ByteArray<32>& bytes);
// The canonical encoding: fully reduced modulo p, little-endian, bit 255 clear.
ByteArray<32> field_to_bytes(const FieldElement& a);

FieldElement field_add(const FieldElement& a, const FieldElement& b);
FieldElement field_sub(const FieldElement& a, const FieldElement& b);
FieldElement field_mul(const FieldElement& a, const FieldElement& b);
FieldElement field_square(const FieldElement& a);
// a^((p - 5) / 8), the power that square roots modulo p are made from.
FieldElement field_pow_p58(const FieldElement& a);

bool field_equal(const FieldElement& a, const FieldElement& b);
bool field_is_zero(const FieldElement& a);

}  // namespace morvi::core
