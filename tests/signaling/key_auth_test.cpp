/*
 * Checks verify_publish_proof against stored vectors: a matching hello state and publish payload
 * are accepted, and a table of cases alters one or both to reach each refusal. Cases with two
 * faults at once pin the order of the checks, since a missing challenge and an identity switch
 * both win over a broken bundle. The remaining tests cover the error names, the texts sent to
 * clients and the freshness of challenges.
 */
#include "signaling/key_auth.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "key_auth_vectors.hpp"

namespace morvi::signaling {
namespace {

using testing::hello_state;
using testing::publish_of;
using testing::vec;
using testing::vec_array;

// The default state holds challenge.a and binding.x, which the proof named ax covers. The payload
// carries text, while the result holds decoded bytes, so kem_pk is 1184 bytes after base64
// decoding.
TEST(VerifyPublishProof, AcceptsAProofOverThisChallengeAndBinding) {
  auto result = verify_publish_proof(hello_state(), publish_of("alice", "ax"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->identity_key, vec_array<32>("alice.identity_key"));
  EXPECT_EQ(result->identity_agreement_key, vec_array<32>("alice.agreement_key"));
  EXPECT_EQ(result->bundle_signature, vec_array<64>("alice.bundle_signature"));
  EXPECT_EQ(result->kem_pk.size(), 1184u);
}

// An identity already recorded on the connection refuses only a different one; the same key may be
// published again.
TEST(VerifyPublishProof, RepublishingTheSameIdentityIsAllowed) {
  PublishAuthState state = hello_state();
  state.identity = vec_array<32>("alice.identity_key");
  EXPECT_TRUE(verify_publish_proof(state, publish_of("alice", "ax")).ok());
}

// One way to spoil a good state and payload. The change gets both by reference and may edit a
// field or replace the whole object.
struct RefusalCase {
  const char* name;
  std::function<void(PublishAuthState&, protocol::PublishKeyBundlePayload&)> change;
  KeyAuthError expected;
};

TEST(VerifyPublishProof, RefusalsInTheirOrder) {
  // Lengths count hex characters, two per byte: resizing a key to 62 leaves 31 bytes, and a proof
  // cut to 126 leaves 63.
  const RefusalCase cases[] = {
      {"no hello", [](auto& s, auto&) { s = PublishAuthState{}; s.binding = vec_array<32>("binding.x"); },
       KeyAuthError::NoChallenge},
      {"hello without version 3", [](auto& s, auto&) { s.protocol_version = 2; }, KeyAuthError::NoChallenge},
      {"challenge cleared", [](auto& s, auto&) { s.challenge.reset(); }, KeyAuthError::NoChallenge},
      {"no challenge beats a broken bundle",
       [](auto& s, auto& p) { s.challenge.reset(); p.key_bundle.kem_pk = "x"; }, KeyAuthError::NoChallenge},
      {"kem_pk not base64", [](auto&, auto& p) { p.key_bundle.kem_pk[10] = '*'; }, KeyAuthError::BadBundle},
      {"identity key odd length", [](auto&, auto& p) { p.key_bundle.identity_key.pop_back(); },
       KeyAuthError::BadBundle},
      {"identity key 31 bytes", [](auto&, auto& p) { p.key_bundle.identity_key.resize(62); },
       KeyAuthError::BadBundle},
      {"agreement key not hex", [](auto&, auto& p) { p.key_bundle.identity_agreement_key[0] = 'g'; },
       KeyAuthError::BadBundle},
      {"bundle signature flipped", [](auto&, auto& p) { p.key_bundle.bundle_signature[0] ^= 1; },
       KeyAuthError::BadBundle},
      {"kem key out of range", [](auto&, auto& p) { p = publish_of("badkem", "ax"); }, KeyAuthError::BadBundle},
      {"identity switch with a valid bundle and proof",
       [](auto& s, auto& p) { s.identity = vec_array<32>("alice.identity_key"); p = publish_of("bob", "ax"); },
       KeyAuthError::IdentitySwitch},
      {"switch is decided before the bundle check",
       [](auto& s, auto& p) {
         // With bob recorded, alice's payload is a switch and its signature is broken too;
         // checking the bundle first would give BadBundle instead.
         s.identity = vec_array<32>("bob.identity_key");
         p.key_bundle.bundle_signature[0] ^= 1;
       },
       KeyAuthError::IdentitySwitch},
      {"proof not hex", [](auto&, auto& p) { p.conn_signature[5] = 'z'; }, KeyAuthError::BadProof},
      {"proof over another binding (a TLS-terminating proxy)", [](auto&, auto& p) { p = publish_of("alice", "ay"); },
       KeyAuthError::BadProof},
      {"proof over an earlier challenge", [](auto& s, auto&) { s.challenge = vec_array<32>("challenge.b"); },
       KeyAuthError::BadProof},
      {"proof of another identity", [](auto&, auto& p) { p.conn_signature = vec("bob.proof.ax"); },
       KeyAuthError::BadProof},
      {"proof too short", [](auto&, auto& p) { p.conn_signature.resize(126); }, KeyAuthError::BadProof},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are rebuilt for every case, so one case's changes cannot leak into the next.
    PublishAuthState state = hello_state();
    protocol::PublishKeyBundlePayload payload = publish_of("alice", "ax");
    c.change(state, payload);
    auto result = verify_publish_proof(state, payload);
    // ASSERT leaves the test here, so error() is never asked of a success; a wrong error below is
    // only recorded and the loop goes on.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST(VerifyPublishProof, AcceptsUpperCaseHexInTheProofItself) {
  // Only the payload validation insists on lower case; the proof check decodes either.
  auto payload = publish_of("alice", "ax");
  // The cast to unsigned char keeps toupper defined for every char value; digits stay as they are
  // and 'a' to 'f' become 'A' to 'F'.
  for (char& c : payload.conn_signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_publish_proof(hello_state(), payload).ok());
}

// Each error has its own name, but only BadProof has its own client text; the other three share
// one, so a client cannot tell them apart.
TEST(KeyAuthTexts, NamesAndClientTexts) {
  EXPECT_EQ(key_auth_error_name(KeyAuthError::NoChallenge), "NoChallenge");
  EXPECT_EQ(key_auth_error_name(KeyAuthError::IdentitySwitch), "IdentitySwitch");
  EXPECT_EQ(key_auth_error_name(KeyAuthError::BadBundle), "BadBundle");
  EXPECT_EQ(key_auth_error_name(KeyAuthError::BadProof), "BadProof");
  EXPECT_EQ(key_auth_client_text(KeyAuthError::BadProof),
            "connection proof does not match this TLS session (TLS must terminate at the relay)");
  for (auto e : {KeyAuthError::NoChallenge, KeyAuthError::IdentitySwitch, KeyAuthError::BadBundle}) {
    EXPECT_EQ(key_auth_client_text(e), "key authentication failed");
  }
}

// A repeated challenge would let a proof made for the earlier one match again, so two draws in a
// row must differ.
TEST(NewChallenge, DrawsFreshBytes) { EXPECT_NE(new_challenge(), new_challenge()); }

}  // namespace
}  // namespace morvi::signaling
