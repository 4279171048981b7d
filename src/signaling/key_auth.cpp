/*
 * Checks a publish in two stages: first that the bundle's parts decode, fit together and carry a
 * valid signature, then that the connection signature covers this connection's challenge and
 * binding. The overload without `kem_pk` decodes that field and passes on to the other, which does
 * the rest. Both only read the state, so consuming the challenge is left to the caller.
 */
#include "signaling/key_auth.hpp"

#include "base/hex.hpp"
#include "base/random.hpp"
#include "protocol/kem_pk.hpp"

namespace morvi::signaling {

std::string_view key_auth_error_name(KeyAuthError error) {
  switch (error) {
    case KeyAuthError::NoChallenge: return "NoChallenge";
    case KeyAuthError::IdentitySwitch: return "IdentitySwitch";
    case KeyAuthError::BadBundle: return "BadBundle";
    case KeyAuthError::BadProof: return "BadProof";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each named case.
  return "BadBundle";
}

// Only BadProof has a text of its own, which points to TLS ending before the relay; the other
// causes look alike to the client and differ only by key_auth_error_name.
std::string_view key_auth_client_text(KeyAuthError error) {
  return error == KeyAuthError::BadProof ? kBadProofText : kKeyAuthFailedText;
}

ByteArray<32> new_challenge() { return random_array<32>("OS randomness unavailable"); }

Result<core::KeyBundleBytes, KeyAuthError> verify_publish_proof(const PublishAuthState& state,
                                                                const protocol::PublishKeyBundlePayload& payload) {
  // Tested before the decoding as well as in the other overload, so that a publish with no open
  // challenge reports NoChallenge even when its kem_pk is malformed.
  if (state.protocol_version != kProtocolVersion || !state.challenge) {
    return fail(KeyAuthError::NoChallenge);
  }
  const std::optional<Bytes> kem_pk = protocol::decode_kem_pk(payload.key_bundle.kem_pk);
  if (!kem_pk) {
    return fail(KeyAuthError::BadBundle);
  }
  return verify_publish_proof(state, payload, *kem_pk);
}

Result<core::KeyBundleBytes, KeyAuthError> verify_publish_proof(const PublishAuthState& state,
                                                                const protocol::PublishKeyBundlePayload& payload,
                                                                ByteView kem_pk) {
  if (state.protocol_version != kProtocolVersion || !state.challenge) {
    return fail(KeyAuthError::NoChallenge);
  }
  const ByteArray<32> challenge = *state.challenge;
  const protocol::KeyBundle& text = payload.key_bundle;
  const std::optional<Bytes> identity_key = from_hex(text.identity_key);
  if (!identity_key) {
    return fail(KeyAuthError::BadBundle);
  }
  const std::optional<Bytes> agreement_key = from_hex(text.identity_agreement_key);
  if (!agreement_key) {
    return fail(KeyAuthError::BadBundle);
  }
  const std::optional<Bytes> bundle_signature = from_hex(text.bundle_signature);
  if (!bundle_signature) {
    return fail(KeyAuthError::BadBundle);
  }
  std::optional<core::KeyBundleBytes> bundle =
      core::key_bundle_from_parts(*identity_key, *agreement_key, kem_pk, *bundle_signature);
  if (!bundle) {
    return fail(KeyAuthError::BadBundle);
  }
  // Compared before the bundle's signature is verified: a foreign identity key with a bad
  // signature gives IdentitySwitch, not BadBundle. A first publish has no identity to compare.
  if (state.identity && *state.identity != bundle->identity_key) {
    return fail(KeyAuthError::IdentitySwitch);
  }
  if (!core::verify_key_bundle(*bundle)) {
    return fail(KeyAuthError::BadBundle);
  }
  const std::optional<Bytes> conn_signature = from_hex(payload.conn_signature);
  if (!conn_signature) {
    return fail(KeyAuthError::BadProof);
  }
  // A signature made for another challenge, binding or bundle fails here, which keeps a proof from
  // being reused on a second connection.
  if (!core::verify_conn_auth_signature(challenge, state.binding, *bundle, *conn_signature)) {
    return fail(KeyAuthError::BadProof);
  }
  return std::move(*bundle);
}

}  // namespace morvi::signaling
