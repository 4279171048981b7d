// The OpenSSL provider behind X25519MLKEM768: the "TLS-GROUP" capability, a KEYMGMT that
// makes client key pairs and takes a peer's share, and a KEM that runs the server's
// encapsulation and the client's decapsulation.
//
// How OpenSSL 3.0 drives it in TLS 1.3:
//   client: keygen -> get_params(encoded public key) = share; decapsulate(server share).
//   server: parameters-only gen -> set_params(encoded public key = client share);
//           encapsulate -> (server share, secret).
// The client share is checked in set_params, where a refusal becomes OpenSSL's
// illegal_parameter alert; a failing encapsulate would only give internal_error. Every
// callback is noexcept and allocates without throwing: nothing may unwind through OpenSSL.

#include "kem/x25519_mlkem768_provider.hpp"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/sslerr.h>
#include <openssl/tls1.h>
#include <sodium.h>
#include <strings.h>

#include <cstring>
#include <new>

#include "base/random.hpp"
#include "kem/ml_kem.hpp"
#include "kem/x25519_mlkem768.hpp"

namespace morvi::kem {
namespace {

constexpr std::size_t kX25519Size = 32;
constexpr unsigned int kSecurityBits = 192;
static_assert(kMlKem768EncapsulationKeySize + kX25519Size == kX25519MlKem768ClientShareSize);
static_assert(kMlKem768CiphertextSize + kX25519Size == kX25519MlKem768ServerShareSize);
static_assert(kMlKem768SharedSecretSize + kX25519Size == kX25519MlKem768SharedSecretSize);

// OpenSSL maps a refused key share to the peer-misbehaved "bad key share" reason; the
// detail names which check failed.
void refuse_share(const char* detail) { ERR_raise_data(ERR_LIB_SSL, SSL_R_BAD_KEY_SHARE, "%s", detail); }

// A failed hash is ours, not the peer's: an internal error then, not a bad share.
void fail_ml_kem(MlKemError error, const char* detail) {
  if (error == MlKemError::HashFailed) {
    ERR_raise_data(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR, "%s", detail);
  } else {
    refuse_share(detail);
  }
}

// One key object. A client key holds its own key pair; a server-side peer key holds what
// the checks of the client's share already produced (the server's X25519 half is done
// there, as the X25519 check needs its result).
struct HybridKey {
  // Client side.
  bool has_key_pair = false;
  bool decapsulated = false;
  MlKem768EncapsulationKey ek{};
  MlKem768DecapsulationKey dk;
  SecretBytes<kX25519Size> x25519_private;
  ByteArray<kX25519Size> x25519_public{};

  // Server side, from a checked client share; consumed by one encapsulation.
  bool has_peer_share = false;
  MlKem768EncapsulationKey peer_ek{};
  ByteArray<kX25519Size> server_x25519_public{};
  SecretBytes<kX25519Size> x25519_shared;
};

struct GenContext {
  int selection = 0;
};

struct KemContext {
  HybridKey* key = nullptr;
};

// ---- KEYMGMT -----------------------------------------------------------------------------

void* keymgmt_new(void*) noexcept { return new (std::nothrow) HybridKey(); }

void keymgmt_free(void* key) noexcept { delete static_cast<HybridKey*>(key); }

int keymgmt_has(const void* keydata, int selection) noexcept {
  const auto* key = static_cast<const HybridKey*>(keydata);
  if (key == nullptr) return 0;
  int ok = 1;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) ok &= key->has_key_pair || key->has_peer_share;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) ok &= key->has_key_pair;
  return ok;
}

int gen_set_params(void* genctx, const OSSL_PARAM params[]) noexcept {
  if (genctx == nullptr) return 0;
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  if (p == nullptr) return 1;
  const char* name = nullptr;
  if (!OSSL_PARAM_get_utf8_string_ptr(p, &name) || strcasecmp(name, kX25519MlKem768Name) != 0) return 0;
  return 1;
}

const OSSL_PARAM* gen_settable_params(void*, void*) noexcept {
  static const OSSL_PARAM settable[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_END,
  };
  return settable;
}

void* gen_init(void*, int selection, const OSSL_PARAM params[]) noexcept {
  auto* ctx = new (std::nothrow) GenContext{selection};
  if (ctx != nullptr && !gen_set_params(ctx, params)) {
    delete ctx;
    return nullptr;
  }
  return ctx;
}

void gen_cleanup(void* genctx) noexcept { delete static_cast<GenContext*>(genctx); }

// A parameters-only generation (the server's peer key) yields an empty key for set_params.
void* gen(void* genctx, OSSL_CALLBACK*, void*) noexcept {
  auto* ctx = static_cast<GenContext*>(genctx);
  if (ctx == nullptr) return nullptr;
  auto* key = new (std::nothrow) HybridKey();
  if (key == nullptr || (ctx->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return key;

  MlKem768Seed seed;
  if (!try_fill_random(seed.span()) || !try_fill_random(key->x25519_private.span())) {
    delete key;
    return nullptr;
  }
  auto pair = ml_kem768_keygen(seed);
  if (!pair.ok()) {
    ERR_raise_data(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR, "X25519MLKEM768 ML-KEM-768 key generation failed");
    delete key;
    return nullptr;
  }
  key->ek = pair->ek;
  key->dk = pair->dk;
  crypto_scalarmult_curve25519_base(key->x25519_public.data(), key->x25519_private.data());
  key->has_key_pair = true;
  return key;
}

int keymgmt_get_params(void* keydata, OSSL_PARAM params[]) noexcept {
  auto* key = static_cast<HybridKey*>(keydata);
  if (key == nullptr) return 0;
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS);
  if (p != nullptr && !OSSL_PARAM_set_uint(p, kSecurityBits)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS);
  if (p != nullptr && !OSSL_PARAM_set_uint(p, 8 * kX25519MlKem768ClientShareSize)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE);
  if (p != nullptr && !OSSL_PARAM_set_uint(p, kX25519MlKem768ServerShareSize)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  if (p != nullptr) {
    if (!key->has_key_pair) return 0;
    // A NULL buffer is OpenSSL's size query: set_octet_string then only reports the size.
    ByteArray<kX25519MlKem768ClientShareSize> share;
    std::memcpy(share.data(), key->ek.data(), key->ek.size());
    std::memcpy(share.data() + key->ek.size(), key->x25519_public.data(), kX25519Size);
    if (!OSSL_PARAM_set_octet_string(p, share.data(), share.size())) return 0;
  }
  return 1;
}

const OSSL_PARAM* keymgmt_gettable_params(void*) noexcept {
  static const OSSL_PARAM gettable[] = {
      OSSL_PARAM_uint(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_uint(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_uint(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_END,
  };
  return gettable;
}

// The server's first steps with the client's share, in order: the length, then X25519 (its
// failure leaves ML-KEM untouched), then the ML-KEM modulus check.
int keymgmt_set_params(void* keydata, const OSSL_PARAM params[]) noexcept {
  auto* key = static_cast<HybridKey*>(keydata);
  if (key == nullptr) return 0;
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  if (p == nullptr) return 1;
  // A new share replaces any earlier one even when it is refused: a refused share must never
  // leave an older share behind for an encapsulation.
  key->has_peer_share = false;
  sodium_memzero(key->x25519_shared.data(), kX25519Size);
  const void* data = nullptr;
  std::size_t size = 0;
  if (!OSSL_PARAM_get_octet_string_ptr(p, &data, &size)) return 0;
  if (size != kX25519MlKem768ClientShareSize) {
    refuse_share("X25519MLKEM768 client key share must be 1216 bytes");
    return 0;
  }
  const auto* share = static_cast<const std::uint8_t*>(data);

  SecretBytes<kX25519Size> server_private;
  if (!try_fill_random(server_private.span())) {
    ERR_raise_data(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR, "OS randomness unavailable");
    return 0;
  }
  // libsodium refuses low-order points and an all-zero result.
  if (crypto_scalarmult_curve25519(key->x25519_shared.data(), server_private.data(),
                                   share + kMlKem768EncapsulationKeySize) != 0) {
    refuse_share("X25519MLKEM768 X25519 key share is of low order");
    return 0;
  }
  if (!ml_kem768_encapsulation_key_valid(ByteView(share, kMlKem768EncapsulationKeySize))) {
    sodium_memzero(key->x25519_shared.data(), kX25519Size);
    refuse_share("X25519MLKEM768 ML-KEM-768 encapsulation key failed the modulus check");
    return 0;
  }
  crypto_scalarmult_curve25519_base(key->server_x25519_public.data(), server_private.data());
  std::memcpy(key->peer_ek.data(), share, kMlKem768EncapsulationKeySize);
  key->has_peer_share = true;
  return 1;
}

const OSSL_PARAM* keymgmt_settable_params(void*) noexcept {
  static const OSSL_PARAM settable[] = {
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_END,
  };
  return settable;
}

// ---- KEM ---------------------------------------------------------------------------------

void* kem_newctx(void*) noexcept { return new (std::nothrow) KemContext(); }

void kem_freectx(void* ctx) noexcept { delete static_cast<KemContext*>(ctx); }

int kem_init(void* ctx, void* keydata, const OSSL_PARAM*) noexcept {
  auto* kem = static_cast<KemContext*>(ctx);
  if (kem == nullptr || keydata == nullptr) return 0;
  kem->key = static_cast<HybridKey*>(keydata);
  return 1;
}

// Server: the ciphertext and X25519 public key go out, the two secrets are joined.
int kem_encapsulate(void* ctx, unsigned char* out, std::size_t* outlen, unsigned char* secret,
                    std::size_t* secretlen) noexcept {
  auto* kem = static_cast<KemContext*>(ctx);
  if (kem == nullptr || kem->key == nullptr || outlen == nullptr) return 0;
  if (out == nullptr) {
    *outlen = kX25519MlKem768ServerShareSize;
    if (secretlen != nullptr) *secretlen = kX25519MlKem768SharedSecretSize;
    return 1;
  }
  HybridKey& key = *kem->key;
  if (!key.has_peer_share || secret == nullptr || secretlen == nullptr ||
      *outlen < kX25519MlKem768ServerShareSize || *secretlen < kX25519MlKem768SharedSecretSize) {
    ERR_raise_data(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR, "X25519MLKEM768 encapsulation without a checked share");
    return 0;
  }
  key.has_peer_share = false;  // one share, one exchange

  MlKem768Message m;
  if (!try_fill_random(m.span())) {
    sodium_memzero(key.x25519_shared.data(), kX25519Size);
    ERR_raise_data(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR, "OS randomness unavailable");
    return 0;
  }
  auto encapsulated = ml_kem768_encapsulate(key.peer_ek, m);
  if (!encapsulated.ok()) {
    sodium_memzero(key.x25519_shared.data(), kX25519Size);
    fail_ml_kem(encapsulated.error(), "X25519MLKEM768 ML-KEM-768 encapsulation failed");
    return 0;
  }
  std::memcpy(out, encapsulated->ct.data(), kMlKem768CiphertextSize);
  std::memcpy(out + kMlKem768CiphertextSize, key.server_x25519_public.data(), kX25519Size);
  std::memcpy(secret, encapsulated->ss.data(), kMlKem768SharedSecretSize);
  std::memcpy(secret + kMlKem768SharedSecretSize, key.x25519_shared.data(), kX25519Size);
  sodium_memzero(key.x25519_shared.data(), kX25519Size);
  *outlen = kX25519MlKem768ServerShareSize;
  *secretlen = kX25519MlKem768SharedSecretSize;
  return 1;
}

// Client: ML-KEM first, then X25519; the private halves are wiped whatever the outcome.
int kem_decapsulate(void* ctx, unsigned char* out, std::size_t* outlen, const unsigned char* in,
                    std::size_t inlen) noexcept {
  auto* kem = static_cast<KemContext*>(ctx);
  if (kem == nullptr || kem->key == nullptr || outlen == nullptr) return 0;
  if (out == nullptr) {
    *outlen = kX25519MlKem768SharedSecretSize;
    return 1;
  }
  HybridKey& key = *kem->key;
  if (!key.has_key_pair || key.decapsulated || *outlen < kX25519MlKem768SharedSecretSize) {
    ERR_raise_data(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR, "X25519MLKEM768 decapsulation without a key pair");
    return 0;
  }
  key.decapsulated = true;
  struct WipeKeys {
    HybridKey& key;
    ~WipeKeys() {
      sodium_memzero(key.dk.data(), key.dk.size());
      sodium_memzero(key.x25519_private.data(), key.x25519_private.size());
    }
  } wipe_keys{key};

  if (in == nullptr || inlen != kX25519MlKem768ServerShareSize) {
    refuse_share("X25519MLKEM768 server key share must be 1120 bytes");
    return 0;
  }
  MlKem768Ciphertext ct;
  std::memcpy(ct.data(), in, ct.size());
  auto ml_kem_secret = ml_kem768_decapsulate(key.dk, ct);
  if (!ml_kem_secret.ok()) {
    fail_ml_kem(ml_kem_secret.error(), "X25519MLKEM768 ML-KEM-768 decapsulation failed");
    return 0;
  }
  SecretBytes<kX25519Size> x25519_shared;
  if (crypto_scalarmult_curve25519(x25519_shared.data(), key.x25519_private.data(), in + kMlKem768CiphertextSize) !=
      0) {
    refuse_share("X25519MLKEM768 X25519 key share is of low order");
    return 0;
  }
  std::memcpy(out, ml_kem_secret->data(), kMlKem768SharedSecretSize);
  std::memcpy(out + kMlKem768SharedSecretSize, x25519_shared.data(), kX25519Size);
  *outlen = kX25519MlKem768SharedSecretSize;
  return 1;
}

// ---- Provider ----------------------------------------------------------------------------

template <class F>
void (*as_dispatch(F* function))(void) {
  return reinterpret_cast<void (*)(void)>(function);
}

const OSSL_DISPATCH kKeymgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, as_dispatch(keymgmt_new)},
    {OSSL_FUNC_KEYMGMT_FREE, as_dispatch(keymgmt_free)},
    {OSSL_FUNC_KEYMGMT_HAS, as_dispatch(keymgmt_has)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, as_dispatch(gen_init)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, as_dispatch(gen_set_params)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, as_dispatch(gen_settable_params)},
    {OSSL_FUNC_KEYMGMT_GEN, as_dispatch(gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, as_dispatch(gen_cleanup)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, as_dispatch(keymgmt_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, as_dispatch(keymgmt_gettable_params)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, as_dispatch(keymgmt_set_params)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, as_dispatch(keymgmt_settable_params)},
    {0, nullptr},
};

const OSSL_DISPATCH kKemFunctions[] = {
    {OSSL_FUNC_KEM_NEWCTX, as_dispatch(kem_newctx)},
    {OSSL_FUNC_KEM_FREECTX, as_dispatch(kem_freectx)},
    {OSSL_FUNC_KEM_ENCAPSULATE_INIT, as_dispatch(kem_init)},
    {OSSL_FUNC_KEM_ENCAPSULATE, as_dispatch(kem_encapsulate)},
    {OSSL_FUNC_KEM_DECAPSULATE_INIT, as_dispatch(kem_init)},
    {OSSL_FUNC_KEM_DECAPSULATE, as_dispatch(kem_decapsulate)},
    {0, nullptr},
};

constexpr const char* kAlgorithmProperties = "provider=morvi-x25519mlkem768";

const OSSL_ALGORITHM kKeymgmtAlgorithms[] = {
    {kX25519MlKem768Name, kAlgorithmProperties, kKeymgmtFunctions, "X25519 with ML-KEM-768 hybrid"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM kKemAlgorithms[] = {
    {kX25519MlKem768Name, kAlgorithmProperties, kKemFunctions, "X25519 with ML-KEM-768 hybrid"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* query_operation(void*, int operation_id, int* no_cache) noexcept {
  *no_cache = 0;
  switch (operation_id) {
    case OSSL_OP_KEYMGMT:
      return kKeymgmtAlgorithms;
    case OSSL_OP_KEM:
      return kKemAlgorithms;
    default:
      return nullptr;
  }
}

// The one TLS group this provider adds. OpenSSL copies what it needs from the parameters.
int get_capabilities(void*, const char* capability, OSSL_CALLBACK* callback, void* arg) noexcept {
  if (strcasecmp(capability, "TLS-GROUP") != 0) return 0;
  static char name[] = "X25519MLKEM768";
  static unsigned int group_id = kX25519MlKem768GroupId;
  static unsigned int security_bits = kSecurityBits;
  static unsigned int is_kem = 1;
  static int min_tls = TLS1_3_VERSION;
  static int max_tls = 0;
  static int no_dtls = -1;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, name, sizeof name),
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, name, sizeof name),
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, name, sizeof name),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &group_id),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &security_bits),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &is_kem),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &min_tls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &max_tls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &no_dtls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &no_dtls),
      OSSL_PARAM_END,
  };
  return callback(params, arg);
}

void teardown(void*) noexcept {}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, as_dispatch(query_operation)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, as_dispatch(get_capabilities)},
    {OSSL_FUNC_PROVIDER_TEARDOWN, as_dispatch(teardown)},
    {0, nullptr},
};

}  // namespace

int x25519_mlkem768_provider_init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                                  void** provider_ctx) {
  *out = kProviderFunctions;
  // Stateless: the context only has to be non-null.
  *provider_ctx = const_cast<OSSL_CORE_HANDLE*>(handle);
  return 1;
}

}  // namespace morvi::kem
