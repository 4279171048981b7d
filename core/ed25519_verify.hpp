#pragma once
// Strict Ed25519 verification, the only form this system accepts: the signature's S must be
// canonical, neither R nor the key may be of small order, and the cofactorless equation
// [S]B = R + [k]A must hold. This refuses the malleable signatures that lenient verifiers
// take, so one message and key have one valid signature encoding per R.

#include "base/bytes.hpp"
#include "core/public_keys.hpp"

namespace morvi::core {

bool verify_ed25519_strict(const Ed25519PublicKey& key, ByteView message,
                           const ByteArray<kEd25519SignatureBytes>& signature);

}  // namespace morvi::core
