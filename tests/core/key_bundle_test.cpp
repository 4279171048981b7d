// Key bundles and connection proofs signed by Python's `cryptography` package
// (make_signed_key_vectors.py): each verifies, and each byte flipped is refused.
#include <gtest/gtest.h>

#include "core/key_bundle.hpp"
#include "vectors.hpp"

namespace morvi::core {
namespace {

using testing::Vectors;

// Each call builds a new bundle, so a test may alter its copy freely. A bad fixture throws because
// ASSERT macros need a function returning void, and because ConnAuth calls this from a member
// initializer.
KeyBundleBytes fixture_bundle() {
  const auto& v = Vectors::get();
  auto bundle = key_bundle_from_parts(v.bytes("bundle.identity_key"), v.bytes("bundle.agreement_key"),
                                      v.bytes("bundle.kem_pk"), v.bytes("bundle.signature"));
  if (!bundle) throw std::runtime_error("fixture bundle has wrong lengths");
  return *bundle;
}

// The accepted lengths are 32, 32, 1184 and 64 bytes. Each part is tried one byte short and one
// byte long while the other three stay right, so a refusal points to that part.
TEST(KeyBundleFromParts, DemandsExactLengths) {
  const auto& v = Vectors::get();
  const Bytes id = v.bytes("bundle.identity_key"), ag = v.bytes("bundle.agreement_key"),
              kem = v.bytes("bundle.kem_pk"), sig = v.bytes("bundle.signature");
  const auto bundle = key_bundle_from_parts(id, ag, kem, sig);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(Bytes(bundle->identity_key.begin(), bundle->identity_key.end()), id);
  EXPECT_EQ(Bytes(bundle->identity_agreement_key.begin(), bundle->identity_agreement_key.end()), ag);
  EXPECT_EQ(bundle->kem_pk, kem);
  EXPECT_EQ(Bytes(bundle->bundle_signature.begin(), bundle->bundle_signature.end()), sig);

  // Takes its argument by value, so the fixture parts stay whole for the next call. Growing
  // appends a zero byte.
  auto resized = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  EXPECT_FALSE(key_bundle_from_parts(id, ag, resized(kem, 1183), sig));
  EXPECT_FALSE(key_bundle_from_parts(id, ag, resized(kem, 1185), sig));
  EXPECT_FALSE(key_bundle_from_parts(resized(id, 31), ag, kem, sig));
  EXPECT_FALSE(key_bundle_from_parts(resized(id, 33), ag, kem, sig));
  EXPECT_FALSE(key_bundle_from_parts(id, resized(ag, 31), kem, sig));
  EXPECT_FALSE(key_bundle_from_parts(id, resized(ag, 33), kem, sig));
  EXPECT_FALSE(key_bundle_from_parts(id, ag, kem, resized(sig, 63)));
  EXPECT_FALSE(key_bundle_from_parts(id, ag, kem, resized(sig, 65)));
}

// Comparing the signed bytes themselves shows a wrong field order or label directly, where
// verification would report only a mismatch.
TEST(KeyBundle, MessageLayoutMatchesFixture) {
  const auto message = key_bundle_message(fixture_bundle());
  EXPECT_EQ(message.size(), kKeyBundleMessageBytes);
  EXPECT_EQ(message, Vectors::get().bytes("bundle.message"));
}

TEST(KeyBundle, VerifiesAndRefusesEveryFlippedByte) {
  const KeyBundleBytes good = fixture_bundle();
  // The unchanged bundle must verify first, or the refusals below would prove nothing.
  ASSERT_TRUE(verify_key_bundle(good));

  // Only refusal is asserted for the keys, not which error: a flipped bit can make a key invalid
  // or leave it valid but unsigned.
  for (std::size_t i = 0; i < 32; ++i) {
    KeyBundleBytes b = good;
    b.identity_key[i] ^= 0x01;
    EXPECT_FALSE(verify_key_bundle(b)) << "identity_key byte " << i;
    // Starts again from the good bundle so that only one byte differs at a time.
    b = good;
    b.identity_agreement_key[i] ^= 0x01;
    EXPECT_FALSE(verify_key_bundle(b)) << "agreement key byte " << i;
  }
  for (std::size_t i = 0; i < good.kem_pk.size(); ++i) {
    KeyBundleBytes b = good;
    // A flip can push a coefficient out of range, as 3328 (0xD00) becomes 3329 (0xD01), or leave
    // it in range and break only the signature.
    b.kem_pk[i] ^= 0x01;
    EXPECT_FALSE(verify_key_bundle(b)) << "kem_pk byte " << i;
  }
  for (std::size_t i = 0; i < 64; ++i) {
    KeyBundleBytes b = good;
    b.bundle_signature[i] ^= 0x01;
    const auto result = verify_key_bundle(b);
    ASSERT_FALSE(result) << "signature byte " << i;
    // With the keys untouched the key checks pass, so here the exact error can be demanded.
    EXPECT_EQ(result.error(), KeyCheckError::SignatureMismatch) << "signature byte " << i;
  }
}

// Altering a signed field also spoils the signature, so InvalidKey in the first four cases shows
// that the keys are checked before the signature.
TEST(KeyBundle, ChecksInOrder) {
  const auto& v = Vectors::get();
  KeyBundleBytes b = fixture_bundle();
  b.identity_key = {};  // small order
  b.identity_agreement_key = {};
  // The first coefficient takes byte 0 and the low four bits of byte 1, here 0xFFF = 4095, above
  // the largest allowed value of 3328.
  b.kem_pk[0] = 0xff;
  b.kem_pk[1] = 0xff;
  EXPECT_EQ(verify_key_bundle(b).error(), KeyCheckError::InvalidKey);

  b = fixture_bundle();
  b.identity_agreement_key = {};  // all-zero X25519 key
  EXPECT_EQ(verify_key_bundle(b).error(), KeyCheckError::InvalidKey);

  b = fixture_bundle();
  b.kem_pk[0] = 0x01;
  // Together with the 0x01 in byte 0 this makes 0xD01. The mask keeps the upper four bits, which
  // belong to the second coefficient, so only the first one is wrong.
  b.kem_pk[1] = static_cast<std::uint8_t>((b.kem_pk[1] & 0xf0) | 0x0d);  // 3329
  EXPECT_EQ(verify_key_bundle(b).error(), KeyCheckError::InvalidKey);

  b = fixture_bundle();
  // key_bundle_from_parts would refuse 1183 bytes, but kem_pk can be resized afterwards, so
  // verify_key_bundle has to check the length itself.
  b.kem_pk.pop_back();  // a bundle built by hand with a short key
  EXPECT_EQ(verify_key_bundle(b).error(), KeyCheckError::InvalidKey);

  // The same fields signed under the label without its 0x00 byte.
  b = fixture_bundle();
  b.bundle_signature = v.array<64>("bundle.signature_without_nul");
  EXPECT_EQ(verify_key_bundle(b).error(), KeyCheckError::SignatureMismatch);
}

// GoogleTest builds a new fixture object for each test, so changes do not carry over. Members are
// initialized in declaration order: v must stay ahead of those that read from it. The signature is
// Bytes rather than a fixed array so that tests can give it a wrong length.
class ConnAuth : public ::testing::Test {
 protected:
  const Vectors& v = Vectors::get();
  KeyBundleBytes bundle = fixture_bundle();
  ByteArray<32> challenge = v.array<32>("conn.challenge");
  ByteArray<32> binding = v.array<32>("conn.binding");
  Bytes signature = v.bytes("conn.signature");
};

TEST_F(ConnAuth, MessageLayoutMatchesFixture) {
  // challenge and binding have the same type, so a call with the two swapped still compiles; the
  // order has to be kept by hand.
  const auto message = conn_auth_message(challenge, binding, bundle);
  EXPECT_EQ(Bytes(message.begin(), message.end()), v.bytes("conn.message"));
}

TEST_F(ConnAuth, VerifiesAndRefusesEveryFlippedByte) {
  ASSERT_TRUE(verify_conn_auth_signature(challenge, binding, bundle, signature));
  for (std::size_t i = 0; i < 32; ++i) {
    auto c = challenge;
    c[i] ^= 0x80;
    EXPECT_EQ(verify_conn_auth_signature(c, binding, bundle, signature).error(), KeyCheckError::SignatureMismatch)
        << "challenge byte " << i;
    auto bnd = binding;
    bnd[i] ^= 0x80;
    EXPECT_EQ(verify_conn_auth_signature(challenge, bnd, bundle, signature).error(),
              KeyCheckError::SignatureMismatch)
        << "binding byte " << i;
    KeyBundleBytes b = bundle;
    b.identity_key[i] ^= 0x80;
    // As in the bundle test, a changed identity key may fail as a key or as a signature, so the
    // error is left open.
    EXPECT_FALSE(verify_conn_auth_signature(challenge, binding, b, signature)) << "identity byte " << i;
    b = bundle;
    b.identity_agreement_key[i] ^= 0x80;
    // The agreement key is part of the signed message, so changing it gives a mismatch.
    EXPECT_EQ(verify_conn_auth_signature(challenge, binding, b, signature).error(),
              KeyCheckError::SignatureMismatch)
        << "agreement byte " << i;
  }
  for (std::size_t i = 0; i < 64; ++i) {
    KeyBundleBytes b = bundle;
    // The proof covers the bundle signature as bytes and reports a mismatch for a changed one.
    b.bundle_signature[i] ^= 0x80;
    EXPECT_EQ(verify_conn_auth_signature(challenge, binding, b, signature).error(),
              KeyCheckError::SignatureMismatch)
        << "bundle signature byte " << i;
    Bytes s = signature;
    s[i] ^= 0x80;
    EXPECT_EQ(verify_conn_auth_signature(challenge, binding, bundle, s).error(), KeyCheckError::SignatureMismatch)
        << "proof byte " << i;
  }
}

TEST_F(ConnAuth, ChecksLengthFirstThenKeyThenSignature) {
  KeyBundleBytes bad_key = bundle;
  bad_key.identity_key = {};
  Bytes short_sig(signature.begin(), signature.end() - 1);
  // Both the key and the length are wrong, and the length is the one reported.
  EXPECT_EQ(verify_conn_auth_signature(challenge, binding, bad_key, short_sig).error(),
            KeyCheckError::BadSignatureLength);
  Bytes long_sig = signature;
  // A valid signature followed by one extra byte is refused, not cut down to 64.
  long_sig.push_back(0);
  EXPECT_EQ(verify_conn_auth_signature(challenge, binding, bundle, long_sig).error(),
            KeyCheckError::BadSignatureLength);
  EXPECT_EQ(verify_conn_auth_signature(challenge, binding, bad_key, signature).error(), KeyCheckError::InvalidKey);
  // The proof does not look at the agreement or ML-KEM keys.
  KeyBundleBytes other = bundle;
  // These coefficients would fail verify_key_bundle, yet the proof passes. It reaches the ML-KEM
  // key only through the bundle signature, so a verified proof does not replace verifying the
  // bundle.
  other.kem_pk.assign(1184, 0xff);
  EXPECT_TRUE(verify_conn_auth_signature(challenge, binding, other, signature));
  // The proof swapped with the bundle signature's place does not verify.
  EXPECT_EQ(verify_conn_auth_signature(binding, challenge, bundle, signature).error(),
            KeyCheckError::SignatureMismatch);
}

}  // namespace
}  // namespace morvi::core
