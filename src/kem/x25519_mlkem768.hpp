#pragma once
// The hybrid TLS 1.3 key-exchange group X25519MLKEM768 (named group 0x11EC): ML-KEM-768 and
// X25519 in one key share, plugged into OpenSSL as an in-process provider.
//
// Wire layouts (no inner length prefixes; ML-KEM part first, X25519 part second):
//   client share  1216 = encapsulation key (1184) || X25519 public key (32)
//   server share  1120 = ciphertext (1088) || X25519 public key (32)
//   shared secret   64 = ML-KEM shared secret (32) || X25519 shared secret (32)
//
// A bad client share (wrong length, an ML-KEM coefficient not below 3329, or an X25519 key
// whose result is all zeros) is refused while OpenSSL reads the ClientHello, so the handshake
// fails with the illegal_parameter alert. OpenSSL headers stay out of this header.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct ossl_lib_ctx_st;
struct ossl_provider_st;

namespace morvi::kem {

inline constexpr std::uint16_t kX25519MlKem768GroupId = 0x11EC;
inline constexpr const char* kX25519MlKem768Name = "X25519MLKEM768";
inline constexpr std::string_view kX25519MlKem768DebugText = "X25519MlKem768";
inline constexpr std::size_t kX25519MlKem768ClientShareSize = 1216;
inline constexpr std::size_t kX25519MlKem768ServerShareSize = 1120;
inline constexpr std::size_t kX25519MlKem768SharedSecretSize = 64;

// The group exists in TLS 1.3 only.
constexpr bool x25519_mlkem768_usable_for_version(std::uint16_t tls_version) { return tls_version == 0x0304; }

// Registers the provider and loads it, together with OpenSSL's "default" provider, into the
// default library context, then runs the self-test and checks that an SSL_CTX accepts the
// group. Call once at start-up, before any SSL_CTX is created (OpenSSL reads the provider
// groups at SSL_CTX_new); later calls return the first call's outcome.
// Fails with an error naming the step (registration, loading, self-test, group list).
Status install_x25519_mlkem768_provider();

// Registers and loads the provider, with OpenSSL's "default" provider, into `libctx`, a
// library context of the caller's that no SSL_CTX was made from yet, and checks that an
// SSL_CTX of that context accepts the group. Runs install_x25519_mlkem768_provider() first
// (its self-test holds for every context) and fails with its error. The loaded providers are
// added to `loaded`: the caller unloads them (OSSL_PROVIDER_unload) before it frees
// `libctx`, also after a failure.
Status install_x25519_mlkem768_provider_into(ossl_lib_ctx_st* libctx, std::vector<ossl_provider_st*>& loaded);

// One key generation, encapsulation and decapsulation through OpenSSL's EVP interface with
// the provider's KEYMGMT and KEM; fails unless both sides get the same 64-byte secret and
// the sizes match the layouts above. install_x25519_mlkem768_provider runs it.
Status self_test_x25519_mlkem768();

}  // namespace morvi::kem
