/*
 * Checks the bytes a relay signs and the identity info it presents against fixed test vectors,
 * then verifies the signature as a client would. The message joins a binding, a challenge, the
 * relay's public key and a version, so the verifier must rebuild it from the same four values.
 */
#include "identity/relay_auth.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "../signaling/key_auth_vectors.hpp"
#include "base/hex.hpp"
#include "core/ed25519_verify.hpp"
#include "core/public_keys.hpp"

namespace morvi::identity {
namespace {

using signaling::testing::vec;
using signaling::testing::vec_array;

TEST(RelayAuth, MessageLayout) {
  const auto message = relay_auth_message(vec_array<32>("binding.x"), vec_array<32>("challenge.a"),
                                          vec_array<32>("relay.public_key"), 1);
  EXPECT_EQ(to_hex(message), vec("relay.message_v1"));
  EXPECT_EQ(message[116], 0);
  EXPECT_EQ(message[119], 1);
  // The version occupies octets 116 to 119, most significant first. Four different octets reveal
  // any swap among them.
  const auto v = relay_auth_message({}, {}, {}, 0x01020304);
  EXPECT_EQ(v[116], 1);
  EXPECT_EQ(v[117], 2);
  EXPECT_EQ(v[118], 3);
  EXPECT_EQ(v[119], 4);
}

TEST(RelayAuth, SignatureMatchesAnIndependentSignerAndOnlyThisBinding) {
  const auto seed = vec_array<32>("relay.seed");
  const auto public_key = vec_array<32>("relay.public_key");
  std::vector<core::RelayLink> links(1);
  // The filler octets 0xAA and 0xCC must come back as 64 hex digits 'a' and 128 'c', which shows
  // that the link is passed on as given and its signature is not checked here.
  links[0].prev_key.fill(0xAA);
  links[0].new_key = public_key;
  links[0].version = 1;
  links[0].signature.fill(0xCC);
  const RelayIdentity identity(seed, links, 1);
  ASSERT_EQ(identity.public_key(), public_key);
  const auto info = relay_identity_info(identity, vec_array<32>("binding.x"), vec_array<32>("challenge.a"));
  EXPECT_EQ(info.key, vec("relay.public_key"));
  EXPECT_EQ(info.version, 1u);
  EXPECT_EQ(info.signature, vec("relay.signature_v1"));
  ASSERT_EQ(info.chain.size(), 1u);
  EXPECT_EQ(info.chain[0].prev_key, std::string(64, 'a'));
  EXPECT_EQ(info.chain[0].new_key, vec("relay.public_key"));
  EXPECT_EQ(info.chain[0].version, 1u);
  EXPECT_EQ(info.chain[0].signature, std::string(128, 'c'));

  // A client with another binding (its own exported keying material) must refuse it.
  const auto key = core::parse_ed25519_public_key(public_key);
  ASSERT_TRUE(key);
  const auto signature = *from_hex_fixed<64>(info.signature);
  EXPECT_TRUE(core::verify_ed25519_strict(
      *key, relay_auth_message(vec_array<32>("binding.x"), vec_array<32>("challenge.a"), public_key, 1), signature));
  // Only the binding differs from the call above, so the refusal can come from nothing else.
  EXPECT_FALSE(core::verify_ed25519_strict(
      *key, relay_auth_message(vec_array<32>("binding.y"), vec_array<32>("challenge.a"), public_key, 1), signature));
}

}  // namespace
}  // namespace morvi::identity
