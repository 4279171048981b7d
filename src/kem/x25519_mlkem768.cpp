/*
 * Makes the X25519MLKEM768 group available to OpenSSL through a built-in provider, and reports
 * success only once a key exchange has worked and a TLS context accepts the group. The default
 * library context is set up once per process; another context gets its own registration and
 * provider handles after that setup has succeeded. Install before creating the TLS contexts that
 * are to use the group.
 */
#include "kem/x25519_mlkem768.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <sodium.h>

#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "base/openssl_error.hpp"
#include "base/openssl_ptr.hpp"
#include "base/secret_bytes.hpp"
#include "kem/x25519_mlkem768_provider.hpp"

namespace morvi::kem {
namespace {

struct OpenSslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
struct ProviderUnload {
  void operator()(OSSL_PROVIDER* provider) const { OSSL_PROVIDER_unload(provider); }
};
using ProviderHandle = std::unique_ptr<OSSL_PROVIDER, ProviderUnload>;

Error self_test_error(const std::string& step) {
  return openssl_error("X25519MLKEM768 self-test failed: " + step);
}

// Shared by key generation and parameter generation, which differ only in the two functions passed
// in. The group name can be set only after init, and the short-circuit order keeps a null context
// from reaching either call. PkeyPtr takes ownership of the new key.
Result<PkeyPtr, Error> generate(int (*init)(EVP_PKEY_CTX*), int (*run)(EVP_PKEY_CTX*, EVP_PKEY**),
                             const std::string& step) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, kX25519MlKem768Name, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_group_name(ctx.get(), kX25519MlKem768Name) <= 0 ||
      run(ctx.get(), &key) <= 0) {
    return fail(self_test_error(step));
  }
  return PkeyPtr(key);
}

// An SSL_CTX of `libctx` knows the group.
Status check_group(OSSL_LIB_CTX* libctx) {
  // A TLS context collects the groups of the loaded providers when it is created, so this
  // throwaway one must be made after loading. A null libctx means OpenSSL's default context.
  SslCtxPtr probe(SSL_CTX_new_ex(libctx, nullptr, TLS_server_method()));
  if (!probe) return fail(openssl_error("cannot create a TLS context to check the X25519MLKEM768 group"));
  if (SSL_CTX_set1_groups_list(probe.get(), kX25519MlKem768Name) != 1) {
    return fail(openssl_error(std::string("OpenSSL refused the TLS group list ") + kX25519MlKem768Name +
                              " (is the X25519MLKEM768 provider installed before the TLS context was made?)"));
  }
  return {};
}

Status install_once() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is an
  // error.
  if (sodium_init() < 0) return fail(Error("libsodium could not be initialised"));
  if (OSSL_PROVIDER_add_builtin(nullptr, kX25519MlKem768ProviderName, x25519_mlkem768_provider_init) != 1) {
    return fail(openssl_error("cannot register the X25519MLKEM768 provider with OpenSSL"));
  }
  // Loading a provider explicitly stops OpenSSL from loading "default" by itself later.
  OSSL_PROVIDER* hybrid = OSSL_PROVIDER_load(nullptr, kX25519MlKem768ProviderName);
  if (hybrid == nullptr) return fail(openssl_error("cannot load the X25519MLKEM768 provider"));
  OSSL_PROVIDER* builtin_default = OSSL_PROVIDER_load(nullptr, "default");
  if (builtin_default == nullptr) return fail(openssl_error("cannot load the OpenSSL default provider"));
  // The providers stay loaded for the life of the process. The handles are made only now,
  // after OpenSSL has registered its exit clean-up, so they are released before it runs
  // (exit handlers run in reverse order) and nothing is reported leaked.
  static const ProviderHandle hybrid_handle(hybrid);
  // Both handles have an owner before the self-test, so a failing test does not strand them. At
  // exit this one is released first, then the hybrid one.
  static const ProviderHandle default_handle(builtin_default);
  MORVI_TRY(self_test_x25519_mlkem768());
  return check_group(nullptr);
}

}  // namespace

Status install_x25519_mlkem768_provider() {
  // The static runs install_once a single time, even with concurrent first callers. A failure is
  // remembered as well: later calls return the same error and do not try again.
  static const Status outcome = install_once();
  return outcome;
}

Status install_x25519_mlkem768_provider_into(OSSL_LIB_CTX* libctx, std::vector<OSSL_PROVIDER*>& loaded) {
  // Brings in the libsodium initialisation and the self-test, which runs in the default context
  // and is not repeated for libctx.
  MORVI_TRY(install_x25519_mlkem768_provider());
  if (OSSL_PROVIDER_add_builtin(libctx, kX25519MlKem768ProviderName, x25519_mlkem768_provider_init) != 1) {
    return fail(openssl_error("cannot register the X25519MLKEM768 provider with OpenSSL"));
  }
  for (const char* name : {kX25519MlKem768ProviderName, "default"}) {
    OSSL_PROVIDER* provider = OSSL_PROVIDER_load(libctx, name);
    if (provider == nullptr) return fail(openssl_error(std::string("cannot load the provider ") + name));
    // Recorded right after each load, so when a later step fails the caller still holds the
    // providers loaded so far and can unload them.
    loaded.push_back(provider);
  }
  return check_group(libctx);
}

// Plays both sides of one key exchange through the public EVP calls, so it exercises the
// registered provider rather than the KEM functions directly. Each step returns its own error,
// which names where the exchange broke.
Status self_test_x25519_mlkem768() {
  // Client: a key pair and its share.
  auto client = generate(EVP_PKEY_keygen_init, EVP_PKEY_keygen, "key generation");
  if (!client) return fail(std::move(client).error());
  unsigned char* share_raw = nullptr;
  std::size_t share_size = EVP_PKEY_get1_encoded_public_key(client->get(), &share_raw);
  // The buffer was allocated by OpenSSL and needs OPENSSL_free. It gets its owner before the size
  // check, so the error return releases it too; a failed call reports size 0 and is caught by that
  // check.
  std::unique_ptr<unsigned char, OpenSslFree> share(share_raw);
  if (share_size != kX25519MlKem768ClientShareSize) return fail(self_test_error("client key share size"));

  // Server: the peer key as OpenSSL builds it, then encapsulation.
  auto peer = generate(EVP_PKEY_paramgen_init, EVP_PKEY_paramgen, "parameter generation");
  if (!peer) return fail(std::move(peer).error());
  // The peer starts with parameters only and receives its public key from the encoded share, so
  // the server side never touches the client's private key.
  if (EVP_PKEY_set1_encoded_public_key(peer->get(), share.get(), share_size) != 1) {
    return fail(self_test_error("accepting the client key share"));
  }
  PkeyCtxPtr encap(EVP_PKEY_CTX_new_from_pkey(nullptr, peer->get(), nullptr));
  // Null output buffers make the first call report sizes only. Both must equal the constants
  // before the real call writes into the fixed-size buffers below.
  std::size_t ct_size = 0, server_secret_size = 0;
  if (!encap || EVP_PKEY_encapsulate_init(encap.get(), nullptr) <= 0 ||
      EVP_PKEY_encapsulate(encap.get(), nullptr, &ct_size, nullptr, &server_secret_size) <= 0 ||
      ct_size != kX25519MlKem768ServerShareSize || server_secret_size != kX25519MlKem768SharedSecretSize) {
    return fail(self_test_error("encapsulation size query"));
  }
  ByteArray<kX25519MlKem768ServerShareSize> ct{};
  SecretBytes<kX25519MlKem768SharedSecretSize> server_secret, client_secret;
  if (EVP_PKEY_encapsulate(encap.get(), ct.data(), &ct_size, server_secret.data(), &server_secret_size) <= 0) {
    return fail(self_test_error("encapsulation"));
  }

  // Client again: decapsulation must give the same secret.
  PkeyCtxPtr decap(EVP_PKEY_CTX_new_from_pkey(nullptr, client->get(), nullptr));
  std::size_t client_secret_size = 0;
  // The order of the conditions matters: the size query and its check come before the call that
  // writes the secret into client_secret.
  if (!decap || EVP_PKEY_decapsulate_init(decap.get(), nullptr) <= 0 ||
      EVP_PKEY_decapsulate(decap.get(), nullptr, &client_secret_size, ct.data(), ct.size()) <= 0 ||
      client_secret_size != kX25519MlKem768SharedSecretSize ||
      EVP_PKEY_decapsulate(decap.get(), client_secret.data(), &client_secret_size, ct.data(), ct.size()) <= 0) {
    return fail(self_test_error("decapsulation"));
  }
  // Success of both calls does not prove agreement; a decapsulation can succeed and still yield a
  // different secret, so the bytes are compared, in constant time.
  if (CRYPTO_memcmp(server_secret.data(), client_secret.data(), server_secret.size()) != 0) {
    return fail(Error("X25519MLKEM768 self-test failed: the two sides derived different secrets"));
  }
  return {};
}

}  // namespace morvi::kem
