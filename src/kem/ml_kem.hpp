#pragma once
// ML-KEM-768 (FIPS 203, August 2024): key generation from a 64-byte seed d || z,
// encapsulation from a 32-byte message m, and decapsulation with implicit rejection. The
// caller supplies the randomness, which keeps every operation deterministic and testable.
//
// Secret inputs never steer a branch or a table index; decapsulation compares and selects
// in constant time; every secret intermediate is wiped before return.

#include <cstddef>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret_bytes.hpp"

namespace morvi::kem {

inline constexpr std::size_t kMlKem768EncapsulationKeySize = 1184;
inline constexpr std::size_t kMlKem768DecapsulationKeySize = 2400;
inline constexpr std::size_t kMlKem768CiphertextSize = 1088;
inline constexpr std::size_t kMlKem768SharedSecretSize = 32;
inline constexpr std::size_t kMlKem768SeedSize = 64;
inline constexpr std::size_t kMlKem768MessageSize = 32;

using MlKem768EncapsulationKey = ByteArray<kMlKem768EncapsulationKeySize>;
using MlKem768DecapsulationKey = SecretBytes<kMlKem768DecapsulationKeySize>;
using MlKem768Ciphertext = ByteArray<kMlKem768CiphertextSize>;
using MlKem768SharedSecret = SecretBytes<kMlKem768SharedSecretSize>;
using MlKem768Seed = SecretBytes<kMlKem768SeedSize>;        // d || z
using MlKem768Message = SecretBytes<kMlKem768MessageSize>;  // m, the encapsulation randomness

struct MlKem768KeyPair {
  MlKem768EncapsulationKey ek;
  MlKem768DecapsulationKey dk;
};

struct MlKem768Encapsulation {
  MlKem768Ciphertext ct;
  MlKem768SharedSecret ss;
};

enum class MlKemError {
  // The encapsulation key has a wrong length or a coefficient that is not below 3329.
  InvalidEncapsulationKey,
  // The decapsulation key has a wrong length or its embedded hash of the encapsulation key
  // does not match.
  InvalidDecapsulationKey,
  // OpenSSL's SHA-3 failed (it could not allocate): nothing of the operation is usable.
  HashFailed,
};

std::string_view ml_kem_error_text(MlKemError error);

// Key generation from d || z. Fails only with HashFailed.
Result<MlKem768KeyPair, MlKemError> ml_kem768_keygen(const MlKem768Seed& seed);

// The encapsulation-key check: 1184 bytes, every 12-bit coefficient below 3329.
bool ml_kem768_encapsulation_key_valid(ByteView ek);

// The decapsulation-key check: 2400 bytes, and the stored hash equals SHA3-256 of the
// embedded encapsulation key. A failure of the hashing counts as a failed check.
bool ml_kem768_decapsulation_key_valid(ByteView dk);

// Encapsulates to `ek` with the message `m`. Fails with InvalidEncapsulationKey when the
// modulus check fails, or with HashFailed.
Result<MlKem768Encapsulation, MlKemError> ml_kem768_encapsulate(const MlKem768EncapsulationKey& ek,
                                                                const MlKem768Message& m);

// Decapsulates `ct`. A ciphertext that does not re-encrypt to itself yields the implicit
// rejection secret J(z || ct), not an error. Fails with InvalidDecapsulationKey when the key
// check fails, or with HashFailed.
Result<MlKem768SharedSecret, MlKemError> ml_kem768_decapsulate(const MlKem768DecapsulationKey& dk,
                                                               const MlKem768Ciphertext& ct);

}  // namespace morvi::kem
