#pragma once
// Checks of the public keys that take part in signed messages: Ed25519 identity and relay
// keys, X25519 agreement keys and ML-KEM-768 encapsulation keys. Keys of low order are
// refused because a signature or shared secret made with them proves nothing.

#include <cstddef>
#include <optional>

#include "base/bytes.hpp"

namespace morvi::core {

inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;
inline constexpr std::size_t kX25519PublicKeyBytes = 32;
inline constexpr std::size_t kMlKemPublicKeyBytes = 1184;

// An Ed25519 public key that decodes to a point outside the small-order subgroup.
struct Ed25519PublicKey {
  ByteArray<kEd25519PublicKeyBytes> bytes;
};

// The key when the 32 bytes decode as a compressed Edwards point (RFC 8032 5.1.3: y below
// the field prime, x recoverable, no "negative zero" x) and eight times the point is not the
// identity. Keys with a small-order component added to a proper key ("mixed order") pass.
// None otherwise.
std::optional<Ed25519PublicKey> parse_ed25519_public_key(const ByteArray<kEd25519PublicKeyBytes>& bytes);

// True when the X25519 key is REFUSED: X25519 (RFC 7748, clamped scalar) of the scalar of 32
// bytes 0x01 and the key gives all zeros, which happens exactly for keys of low order.
bool check_x25519_public_key(const ByteArray<kX25519PublicKeyBytes>& key);

// True when the ML-KEM-768 encapsulation key is REFUSED: a length other than 1184 bytes, or
// any of the 768 12-bit coefficients packed in its first 1152 bytes at or above the modulus
// 3329. The trailing 32-byte seed is not tested.
bool check_ml_kem_public_key(ByteView key);

}  // namespace morvi::core
