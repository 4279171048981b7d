#include "core/ed25519_verify.hpp"

#include <sodium.h>

#include "core/sodium_ready.hpp"

namespace morvi::core {

bool verify_ed25519_strict(const Ed25519PublicKey& key, ByteView message,
                           const ByteArray<kEd25519SignatureBytes>& signature) {
  ensure_sodium_ready();
  // libsodium (1.0.18 and later, built without ED25519_COMPAT) verifies in exactly the
  // strict form: canonical S, small-order R and A refused, cofactorless equation.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.bytes.data()) == 0;
}

}  // namespace morvi::core
