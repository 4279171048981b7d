#include "identity/decoy_seed.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>

#include "base/panic.hpp"
#include "decoy/normalize_host.hpp"

namespace morvi::identity {

ByteArray<32> derive_decoy_seed_raw(const RelaySeed& seed, ByteView salt) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) panic("HKDF unavailable in the crypto library");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) panic("HKDF context unavailable");

  // OpenSSL takes the parameters as non-const pointers but only reads them.
  char digest[] = "SHA256";
  std::string info(kDecoySeedInfo);
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(seed.data()),
                                                  seed.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                  salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size());
  params[n] = OSSL_PARAM_construct_end();

  ByteArray<32> out{};
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) panic("HKDF-SHA-256 derivation failed");
  return out;
}

ByteArray<32> derive_decoy_seed(const RelayIdentity& identity, std::optional<std::string_view> host) {
  std::string salt = host ? decoy::normalize_host(*host) : std::string();
  return derive_decoy_seed_raw(identity.seed(), as_bytes(salt));
}

}  // namespace morvi::identity
