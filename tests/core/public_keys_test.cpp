// Public-key checks against the verdicts of make_signed_key_vectors.py: RFC 8032 decoding
// plus the cofactor test written in Python for Ed25519, the `cryptography` package's
// all-zero refusal for X25519, and NIST's ML-KEM-768 keys for the coefficient check.
#include <gtest/gtest.h>

#include <sstream>

#include "core/public_keys.hpp"
#include "vectors.hpp"

namespace morvi::core {
namespace {

using testing::Vectors;

struct Verdict {
  ByteArray<32> key;
  bool accept;
};

Verdict verdict(const std::string& name) {
  std::istringstream in(Vectors::get().text(name));
  std::string hex, word;
  in >> hex >> word;
  return {*from_hex_fixed<32>(hex), word == "accept"};
}

TEST(Ed25519PublicKey, MatchesIndependentDecodingAndCofactorTest) {
  const auto names = Vectors::get().names_with_prefix("ed25519_key.");
  ASSERT_GE(names.size(), 15u);
  for (const auto& name : names) {
    const auto [key, accept] = verdict(name);
    const auto parsed = parse_ed25519_public_key(key);
    EXPECT_EQ(parsed.has_value(), accept) << name;
    if (parsed) {
      EXPECT_EQ(parsed->bytes, key);
    }
  }
}

TEST(Ed25519PublicKey, MixedOrderKeysAreAcceptedAndTheirTorsionPartsRefused) {
  // The claim the table above relies on, spelled out: a proper key plus an 8-torsion point
  // passes, while each of the eight torsion points alone is refused.
  EXPECT_TRUE(verdict("ed25519_key.mixed_order").accept);
  EXPECT_TRUE(parse_ed25519_public_key(verdict("ed25519_key.mixed_order").key));
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(parse_ed25519_public_key(verdict("ed25519_key.small_order_" + std::to_string(i)).key)) << i;
  }
}

TEST(X25519PublicKey, RefusesExactlyTheLowOrderKeys) {
  const auto names = Vectors::get().names_with_prefix("x25519_key.");
  ASSERT_GE(names.size(), 9u);
  for (const auto& name : names) {
    const auto [key, accept] = verdict(name);
    EXPECT_EQ(check_x25519_public_key(key), !accept) << name;
  }
}

TEST(MlKemPublicKey, CoefficientCheck) {
  const auto& v = Vectors::get();
  for (const auto& name : v.names_with_prefix("ml_kem.valid.")) {
    EXPECT_FALSE(check_ml_kem_public_key(v.bytes(name))) << name;
  }
  Bytes key = v.bytes("ml_kem.valid.0");
  // First coefficient 3328 (bytes 0x00, 0x0D): the largest allowed value.
  key[0] = 0x00;
  key[1] = (key[1] & 0xf0) | 0x0d;
  EXPECT_FALSE(check_ml_kem_public_key(key));
  // 3329 (0x01, 0x0D) is the modulus itself.
  key[0] = 0x01;
  EXPECT_TRUE(check_ml_kem_public_key(key));

  // The second coefficient of the last triple of the polynomial part (bytes 1149..1151).
  Bytes last = v.bytes("ml_kem.valid.0");
  last[1150] = (last[1150] & 0x0f) | 0x10;  // low nibble of 3329 = 0xD01 is 1
  last[1151] = 0xd0;
  EXPECT_TRUE(check_ml_kem_public_key(last));
  last[1150] = (last[1150] & 0x0f);
  EXPECT_FALSE(check_ml_kem_public_key(last));  // 0xD00 = 3328

  // The trailing 32-byte seed is not tested.
  Bytes seed = v.bytes("ml_kem.valid.0");
  std::fill(seed.end() - 32, seed.end(), 0xff);
  EXPECT_FALSE(check_ml_kem_public_key(seed));

  // Wrong lengths are refused rather than read past.
  EXPECT_TRUE(check_ml_kem_public_key(Bytes(1183)));
  EXPECT_TRUE(check_ml_kem_public_key(Bytes(1185)));
  EXPECT_FALSE(check_ml_kem_public_key(Bytes(1184)));
}

}  // namespace
}  // namespace morvi::core
