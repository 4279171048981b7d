// Rotation links signed by `cryptography` and, for a mixed-order previous key, by the
// RFC 8032 arithmetic of make_signed_key_vectors.py.
#include <gtest/gtest.h>

#include "core/rotation_link.hpp"
#include "vectors.hpp"

namespace morvi::core {
namespace {

using testing::Vectors;

RelayLink fixture_link(const std::string& prefix) {
  const auto& v = Vectors::get();
  RelayLink link;
  link.prev_key = v.array<32>(prefix + ".prev_key");
  link.new_key = v.array<32>(prefix + ".new_key");
  link.version = static_cast<std::uint32_t>(std::stoul(v.text(prefix + ".version")));
  link.signature = v.array<64>(prefix + ".signature");
  return link;
}

TEST(RotationLink, MessageIsBigEndian) {
  const RelayLink link = fixture_link("rotate");
  const auto message = rotation_link_message(link.new_key, link.version);
  EXPECT_EQ(Bytes(message.begin(), message.end()), Vectors::get().bytes("rotate.message"));
}

TEST(RotationLink, VerifiesAndRefusesEveryFlippedByte) {
  const RelayLink good = fixture_link("rotate");
  ASSERT_TRUE(verify_rotation_link(good));
  for (std::size_t i = 0; i < 32; ++i) {
    RelayLink l = good;
    l.new_key[i] ^= 0x02;
    EXPECT_FALSE(verify_rotation_link(l)) << "new_key byte " << i;
    l = good;
    l.prev_key[i] ^= 0x02;
    EXPECT_FALSE(verify_rotation_link(l)) << "prev_key byte " << i;
  }
  for (std::size_t i = 0; i < 64; ++i) {
    RelayLink l = good;
    l.signature[i] ^= 0x02;
    EXPECT_EQ(verify_rotation_link(l).error(), RelayPinError::BadChain) << "signature byte " << i;
  }
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    RelayLink l = good;
    l.version ^= 1u << bit;
    EXPECT_EQ(verify_rotation_link(l).error(), RelayPinError::BadChain) << "version bit " << bit;
  }
}

TEST(RotationLink, ReportsKeysBeforeSignature) {
  RelayLink l = fixture_link("rotate");
  l.signature = Vectors::get().array<64>("rotate.signature_little_endian");
  EXPECT_EQ(verify_rotation_link(l).error(), RelayPinError::BadChain);

  l = fixture_link("rotate");
  l.new_key = {};  // small order: BadKey whatever the signature
  EXPECT_EQ(verify_rotation_link(l).error(), RelayPinError::BadKey);
  l = fixture_link("rotate");
  l.prev_key = {};
  EXPECT_EQ(verify_rotation_link(l).error(), RelayPinError::BadKey);
  l.signature = {};
  EXPECT_EQ(verify_rotation_link(l).error(), RelayPinError::BadKey);
}

TEST(RotationLink, AcceptsAMixedOrderPreviousKey) {
  // The key check refuses only small-order points; a valid signature by a key with a torsion
  // component still verifies under the strict cofactorless equation.
  const RelayLink link = fixture_link("rotate_mixed");
  EXPECT_TRUE(verify_rotation_link(link));
  RelayLink flipped = link;
  flipped.version = 3;
  EXPECT_EQ(verify_rotation_link(flipped).error(), RelayPinError::BadChain);
}

}  // namespace
}  // namespace morvi::core
