// A client's X25519MLKEM768 key share as the TLS server takes it, through the OpenSSL calls
// a TLS 1.3 server makes for a provider group: a parameters-only key for the group, the
// share set as its encoded public key, then encapsulation (size query, then the real one).
// Property: the share is accepted exactly when an independent check accepts it (1216 bytes,
// every 12-bit coefficient of the ML-KEM key below 3329, an X25519 key that OpenSSL's own
// X25519 does not refuse), and an accepted share gives a 1120-byte server share and a
// 64-byte secret.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/openssl_ptr.hpp"
#include "fuzz/fuzz_check.hpp"
#include "kem/x25519_mlkem768.hpp"

namespace {

using namespace morvi;

constexpr std::size_t kEncapsulationKeySize = 1184;
constexpr std::size_t kPolynomialBytes = 1152;  // three polynomials of 256 12-bit coefficients

bool coefficients_below_modulus(const std::uint8_t* ek) {
  for (std::size_t i = 0; i < kPolynomialBytes; i += 3) {
    const unsigned first = ek[i] | ((ek[i + 1] & 0x0F) << 8);
    const unsigned second = (ek[i + 1] >> 4) | (ek[i + 2] << 4);
    if (first >= 3329 || second >= 3329) return false;
  }
  return true;
}

// OpenSSL's X25519 refuses a peer key whose shared secret is all zeros (a low-order point),
// whatever our own key.
bool x25519_accepts(const std::uint8_t* peer) {
  static const PkeyPtr ours(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32));
  if (!theirs) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  std::uint8_t secret[32];
  std::size_t length = sizeof secret;
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) > 0 &&
                  EVP_PKEY_derive(ctx.get(), secret, &length) > 0;
  return ok;
}

bool expected_accept(const std::uint8_t* data, std::size_t size) {
  return size == kem::kX25519MlKem768ClientShareSize && coefficients_below_modulus(data) &&
         x25519_accepts(data + kEncapsulationKeySize);
}

// The server's side: false when OpenSSL refuses the share.
bool server_accepts(const std::uint8_t* data, std::size_t size) {
  PkeyCtxPtr params(EVP_PKEY_CTX_new_from_name(nullptr, kem::kX25519MlKem768Name, nullptr));
  FUZZ_CHECK(params != nullptr);
  EVP_PKEY* raw = nullptr;
  FUZZ_CHECK(EVP_PKEY_paramgen_init(params.get()) > 0);
  FUZZ_CHECK(EVP_PKEY_CTX_set_group_name(params.get(), kem::kX25519MlKem768Name) > 0);
  FUZZ_CHECK(EVP_PKEY_paramgen(params.get(), &raw) > 0);
  PkeyPtr peer(raw);
  if (EVP_PKEY_set1_encoded_public_key(peer.get(), data, size) <= 0) return false;

  PkeyCtxPtr kem(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
  FUZZ_CHECK(kem != nullptr && EVP_PKEY_encapsulate_init(kem.get(), nullptr) > 0);
  std::size_t ct_length = 0;
  std::size_t secret_length = 0;
  FUZZ_CHECK(EVP_PKEY_encapsulate(kem.get(), nullptr, &ct_length, nullptr, &secret_length) > 0);
  FUZZ_CHECK(ct_length == kem::kX25519MlKem768ServerShareSize);
  FUZZ_CHECK(secret_length == kem::kX25519MlKem768SharedSecretSize);
  std::vector<std::uint8_t> ct(ct_length);
  std::vector<std::uint8_t> secret(secret_length);
  FUZZ_CHECK(EVP_PKEY_encapsulate(kem.get(), ct.data(), &ct_length, secret.data(), &secret_length) > 0);
  FUZZ_CHECK(ct_length == kem::kX25519MlKem768ServerShareSize);
  FUZZ_CHECK(secret_length == kem::kX25519MlKem768SharedSecretSize);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!kem::install_x25519_mlkem768_provider()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool accepted = server_accepts(data, size);
  ERR_clear_error();
  FUZZ_CHECK(accepted == expected_accept(data, size));
  ERR_clear_error();
  return 0;
}
