#include "core/public_keys.hpp"

#include <initializer_list>

#include "core/curve25519_field.hpp"

namespace morvi::core {
namespace {

// Edwards25519's d = -121665/121666, little-endian.
constexpr ByteArray<32> kCurveD = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                                   0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                                   0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};

constexpr ByteArray<32> bytes_with(std::initializer_list<std::uint8_t> low, std::uint8_t fill, std::uint8_t last) {
  ByteArray<32> b{};
  for (std::size_t i = 0; i < 32; ++i) b[i] = fill;
  std::size_t i = 0;
  for (std::uint8_t v : low) b[i++] = v;
  b[31] = last;
  return b;
}

// The y coordinates of the eight points of order dividing 8: 1 (the identity), p - 1 (order
// 2), 0 (the two points of order 4) and +-y8 (the four of order 8). Every y has at most two
// points (+-x), all of them taken by these eight, so a point is of small order exactly when
// its y is one of these.
constexpr ByteArray<32> kSmallOrderY[] = {
    bytes_with({0x00}, 0x00, 0x00),
    bytes_with({0x01}, 0x00, 0x00),
    bytes_with({0xec}, 0xff, 0x7f),
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
};

// The u coordinates (bit 255 clear) that X25519 with a scalar that is a multiple of 8 maps
// to zero: the points of order dividing 8 on the curve and 4 on its twist, which have u = 0,
// 1, p - 1 and the two u of order 8; and p and p + 1, the other encodings of 0 and 1. The
// clamped scalar of 32 bytes 0x01 is a multiple of 8 and of neither large prime order, so
// its product with any other point is not zero.
constexpr ByteArray<32> kLowOrderU[] = {
    bytes_with({0x00}, 0x00, 0x00),
    bytes_with({0x01}, 0x00, 0x00),
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
     0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
     0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
    bytes_with({0xec}, 0xff, 0x7f),
    bytes_with({0xed}, 0xff, 0x7f),
    bytes_with({0xee}, 0xff, 0x7f),
};

constexpr unsigned kMlKemPolyBytes = 1152;
constexpr unsigned kMlKemModulus = 3329;

// RFC 8032 section 5.1.3, steps 2 to 4: whether an x exists for y (canonical) with the sign
// bit given. x = u v^3 (u v^7)^((p-5)/8) with u = y^2 - 1 and v = d y^2 + 1 is a root of
// u / v when v x^2 = u, and x sqrt(-1) is one when v x^2 = -u; otherwise there is none.
bool x_recoverable(const FieldElement& y, bool x_negative) {
  const FieldElement one = field_from_bytes(bytes_with({0x01}, 0x00, 0x00));
  const FieldElement y2 = field_square(y);
  const FieldElement u = field_sub(y2, one);
  const FieldElement v = field_add(field_mul(field_from_bytes(kCurveD), y2), one);
  const FieldElement v3 = field_mul(field_square(v), v);
  const FieldElement uv7 = field_mul(field_mul(field_square(v3), v), u);
  const FieldElement x = field_mul(field_mul(u, v3), field_pow_p58(uv7));
  const FieldElement vx2 = field_mul(v, field_square(x));
  if (!field_equal(vx2, u) && !field_is_zero(field_add(vx2, u))) return false;
  // x = 0 (then x sqrt(-1) is 0 too) has no negative encoding.
  return !(x_negative && field_is_zero(x));
}

}  // namespace

std::optional<Ed25519PublicKey> parse_ed25519_public_key(const ByteArray<kEd25519PublicKeyBytes>& bytes) {
  ByteArray<32> y_bytes = bytes;
  const bool x_negative = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;
  const FieldElement y = field_from_bytes(y_bytes);
  if (field_to_bytes(y) != y_bytes) return std::nullopt;  // y >= p
  if (!x_recoverable(y, x_negative)) return std::nullopt;
  for (const auto& small : kSmallOrderY) {
    if (y_bytes == small) return std::nullopt;
  }
  return Ed25519PublicKey{bytes};
}

bool check_x25519_public_key(const ByteArray<kX25519PublicKeyBytes>& key) {
  ByteArray<32> u = key;
  u[31] &= 0x7f;  // X25519 ignores the top bit
  for (const auto& low : kLowOrderU) {
    if (u == low) return true;
  }
  return false;
}

bool check_ml_kem_public_key(ByteView key) {
  if (key.size() != kMlKemPublicKeyBytes) return true;
  for (std::size_t i = 0; i < kMlKemPolyBytes; i += 3) {
    const unsigned b0 = key[i], b1 = key[i + 1], b2 = key[i + 2];
    const unsigned first = b0 | ((b1 & 0x0f) << 8);
    const unsigned second = (b1 >> 4) | (b2 << 4);
    if (first >= kMlKemModulus || second >= kMlKemModulus) return true;
  }
  return false;
}

}  // namespace morvi::core
