/*
 * Builds a key bundle from raw parts and checks the signatures made with its identity key, over
 * the bundle and over a connection. Both checks go the same way: a message function lays a label
 * and the fields end to end, and the identity key parsed from the bundle verifies the signature
 * over those bytes. Signer and verifier must build identical bytes, so label, field order and
 * widths belong to the format.
 */
#include "core/key_bundle.hpp"

#include <algorithm>
#include <string_view>

#include "core/ed25519_verify.hpp"

namespace morvi::core {
namespace {

// Domain-separation labels, each signed with its terminating 0x00 byte.
constexpr std::string_view kBundleLabel{"morvi/bundle/v3\0", 16};
// The length is given because a string_view made from the bare literal would stop at the zero
// byte: 18 visible characters plus the zero make 19.
constexpr std::string_view kConnAuthLabel{"morvi/conn-auth/v3\0", 19};

// Returns the position after the last byte written, so calls chain. The room left is not tested:
// the destination must be sized beforehand.
template <class Out>
Out append(Out out, ByteView bytes) {
  return std::copy(bytes.begin(), bytes.end(), out);
}

}  // namespace

std::optional<KeyBundleBytes> key_bundle_from_parts(ByteView identity_key, ByteView agreement_key, ByteView kem_pk,
                                                    ByteView bundle_signature) {
  if (kem_pk.size() != kMlKemPublicKeyBytes) return std::nullopt;
  // The copies below go into arrays of fixed size, which a longer part would overrun and a shorter
  // one leave partly zero.
  if (identity_key.size() != kEd25519PublicKeyBytes || agreement_key.size() != kX25519PublicKeyBytes ||
      bundle_signature.size() != kEd25519SignatureBytes) {
    return std::nullopt;
  }
  KeyBundleBytes bundle;
  std::copy(identity_key.begin(), identity_key.end(), bundle.identity_key.begin());
  std::copy(agreement_key.begin(), agreement_key.end(), bundle.identity_agreement_key.begin());
  bundle.kem_pk.assign(kem_pk.begin(), kem_pk.end());
  std::copy(bundle_signature.begin(), bundle_signature.end(), bundle.bundle_signature.begin());
  return bundle;
}

Bytes key_bundle_message(const KeyBundleBytes& bundle) {
  // Only the ML-KEM key can vary in length; at 1184 bytes the sum is 16 + 32 + 32 + 1184 = 1264.
  Bytes message(kBundleLabel.size() + bundle.identity_key.size() + bundle.identity_agreement_key.size() +
                bundle.kem_pk.size());
  auto out = append(message.begin(), as_bytes(kBundleLabel));
  out = append(out, bundle.identity_key);
  out = append(out, bundle.identity_agreement_key);
  append(out, bundle.kem_pk);
  return message;
}

Result<void, KeyCheckError> verify_key_bundle(const KeyBundleBytes& bundle) {
  const auto identity = parse_ed25519_public_key(bundle.identity_key);
  if (!identity) return fail(KeyCheckError::InvalidKey);
  // This check and the next return true for a refused key, the reverse of the parse above.
  if (check_x25519_public_key(bundle.identity_agreement_key)) return fail(KeyCheckError::InvalidKey);
  if (check_ml_kem_public_key(bundle.kem_pk)) return fail(KeyCheckError::InvalidKey);
  if (!verify_ed25519_strict(*identity, key_bundle_message(bundle), bundle.bundle_signature)) {
    return fail(KeyCheckError::SignatureMismatch);
  }
  return {};
}

// The fields fill the array exactly: 19 + 32 + 32 + 32 + 32 + 64 = 211, so a new field needs a
// larger constant. The ML-KEM key enters only through the bundle signature.
ByteArray<kConnAuthMessageBytes> conn_auth_message(const ByteArray<32>& challenge, const ByteArray<32>& binding,
                                                   const KeyBundleBytes& bundle) {
  ByteArray<kConnAuthMessageBytes> message{};
  auto out = append(message.begin(), as_bytes(kConnAuthLabel));
  out = append(out, challenge);
  out = append(out, binding);
  out = append(out, bundle.identity_key);
  out = append(out, bundle.identity_agreement_key);
  append(out, bundle.bundle_signature);
  return message;
}

Result<void, KeyCheckError> verify_conn_auth_signature(const ByteArray<32>& challenge, const ByteArray<32>& binding,
                                                       const KeyBundleBytes& bundle, ByteView signature) {
  // Must come before the copy into the 64-byte array below.
  if (signature.size() != kEd25519SignatureBytes) return fail(KeyCheckError::BadSignatureLength);
  const auto identity = parse_ed25519_public_key(bundle.identity_key);
  if (!identity) return fail(KeyCheckError::InvalidKey);
  ByteArray<kEd25519SignatureBytes> sig{};
  std::copy(signature.begin(), signature.end(), sig.begin());
  if (!verify_ed25519_strict(*identity, conn_auth_message(challenge, binding, bundle), sig)) {
    return fail(KeyCheckError::SignatureMismatch);
  }
  return {};
}

}  // namespace morvi::core
