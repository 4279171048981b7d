#pragma once
// A client's key bundle and the connection proof made with it.
//
// The bundle: the identity key (Ed25519) signs "morvi/bundle/v3" 0x00, itself, the X25519
// agreement key and the ML-KEM-768 key. The connection proof: the identity key signs
// "morvi/conn-auth/v3" 0x00, the relay's 32-byte challenge, the connection's 32-byte TLS
// binding, the identity key, the agreement key and the bundle signature, which ties the
// bundle to this one TLS session.

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/public_keys.hpp"

namespace morvi::core {

inline constexpr std::size_t kKeyBundleMessageBytes = 1264;
inline constexpr std::size_t kConnAuthMessageBytes = 211;

struct KeyBundleBytes {
  ByteArray<kEd25519PublicKeyBytes> identity_key{};
  ByteArray<kX25519PublicKeyBytes> identity_agreement_key{};
  Bytes kem_pk;  // kMlKemPublicKeyBytes long when made by key_bundle_from_parts
  ByteArray<kEd25519SignatureBytes> bundle_signature{};
};

enum class KeyCheckError : std::uint8_t {
  BadSignatureLength = 0,  // the connection proof is not exactly 64 bytes
  InvalidKey = 1,          // a public key is refused
  SignatureMismatch = 2,   // the Ed25519 signature does not verify
};

// A bundle when the parts are exactly 32, 32, 1184 and 64 bytes long; none otherwise. The
// ML-KEM key's length is tested first and the key is copied only when it is right.
std::optional<KeyBundleBytes> key_bundle_from_parts(ByteView identity_key, ByteView agreement_key, ByteView kem_pk,
                                                    ByteView bundle_signature);

// The bytes the bundle signature covers (1264 bytes for a well-formed bundle).
Bytes key_bundle_message(const KeyBundleBytes& bundle);

// Checks, stopping at the first failure: the identity key (InvalidKey), the agreement key
// (InvalidKey), the ML-KEM key's coefficients (InvalidKey), the bundle signature
// (SignatureMismatch).
Result<void, KeyCheckError> verify_key_bundle(const KeyBundleBytes& bundle);

// The 211 bytes a connection proof signs.
ByteArray<kConnAuthMessageBytes> conn_auth_message(const ByteArray<32>& challenge, const ByteArray<32>& binding,
                                                   const KeyBundleBytes& bundle);

// Checks a connection proof, stopping at the first failure: its length (BadSignatureLength),
// the identity key (InvalidKey), the signature (SignatureMismatch). The bundle's other keys
// are not looked at: callers verify the bundle first.
Result<void, KeyCheckError> verify_conn_auth_signature(const ByteArray<32>& challenge, const ByteArray<32>& binding,
                                                       const KeyBundleBytes& bundle, ByteView signature);

}  // namespace morvi::core
