// Field arithmetic modulo p = 2^255 - 19 at the edges of its reduction, with values worked out
// by hand from p (the bulk of the arithmetic is checked through the key decoding vectors).
#include <gtest/gtest.h>

#include "core/curve25519_field.hpp"

namespace morvi::core {
namespace {

// Little-endian bytes of small numbers and of p + k (k may be negative).
ByteArray<32> small(std::uint8_t v) {
  ByteArray<32> b{};
  b[0] = v;
  return b;
}
ByteArray<32> p_plus(int k) {
  ByteArray<32> b{};
  b.fill(0xff);
  b[31] = 0x7f;
  b[0] = static_cast<std::uint8_t>(0xed + k);  // p = 2^255 - 19: low byte 0xed
  return b;
}

TEST(Curve25519Field, EncodingsAreReducedModuloP) {
  struct Case {
    const char* name;
    ByteArray<32> in;
    ByteArray<32> out;
  };
  ByteArray<32> all_ones{};
  all_ones.fill(0xff);
  const Case cases[] = {
      {"zero", small(0), small(0)},
      {"p - 1 stays", p_plus(-1), p_plus(-1)},
      {"p is 0", p_plus(0), small(0)},
      {"p + 1 is 1", p_plus(1), small(1)},
      {"2^255 - 1 is 18", p_plus(18), small(18)},
      {"bit 255 is ignored", all_ones, small(18)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(field_to_bytes(field_from_bytes(c.in)), c.out) << c.name;
  }
}

TEST(Curve25519Field, OperationsWrapAroundP) {
  const FieldElement zero = field_from_bytes(small(0));
  const FieldElement one = field_from_bytes(small(1));
  const FieldElement minus_one = field_from_bytes(p_plus(-1));
  EXPECT_EQ(field_to_bytes(field_sub(zero, one)), p_plus(-1));
  EXPECT_EQ(field_to_bytes(field_add(minus_one, field_from_bytes(small(2)))), small(1));
  EXPECT_EQ(field_to_bytes(field_mul(minus_one, minus_one)), small(1));  // (-1)^2
  EXPECT_EQ(field_to_bytes(field_square(field_from_bytes(p_plus(-2)))), small(4));  // (-2)^2
  // 2^128 squared is 2^256 = 2 * 2^255 = 2 * 19 = 38.
  ByteArray<32> two_128{};
  two_128[16] = 1;
  EXPECT_EQ(field_to_bytes(field_square(field_from_bytes(two_128))), small(38));
  EXPECT_TRUE(field_is_zero(field_from_bytes(p_plus(0))));
  EXPECT_TRUE(field_equal(field_from_bytes(p_plus(5)), field_from_bytes(small(5))));
}

TEST(Curve25519Field, PowerP58) {
  // (p - 5) / 8 = 2^252 - 3; 1 to any power is 1, and (-1)^(2^252 - 3) is -1 (odd exponent).
  EXPECT_EQ(field_to_bytes(field_pow_p58(field_from_bytes(small(1)))), small(1));
  EXPECT_EQ(field_to_bytes(field_pow_p58(field_from_bytes(p_plus(-1)))), p_plus(-1));
  // 4^(2^252 - 3) = 2^(2^253 - 6) = 2^((p - 1) / 4) / 2. As p = 5 modulo 8, 2 is not a square
  // and 2^((p - 1) / 4) is a square root of -1: the result squared, times 4, is -1.
  const FieldElement r = field_pow_p58(field_from_bytes(small(4)));
  EXPECT_EQ(field_to_bytes(field_mul(field_square(r), field_from_bytes(small(4)))), p_plus(-1));
}

}  // namespace
}  // namespace morvi::core
