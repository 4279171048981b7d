/*
 * Gives back the three owned OpenSSL references on destruction; sk_X509_pop_free releases each
 * intermediate as well as the stack itself.
 */
#include "tls/certified_key.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace morvi::tls {

CertifiedKey::CertifiedKey(x509_st* leaf, stack_st_X509* intermediates, evp_pkey_st* key)
    : leaf_(leaf), intermediates_(intermediates), key_(key) {}

CertifiedKey::~CertifiedKey() {
  X509_free(leaf_);
  sk_X509_pop_free(intermediates_, X509_free);
  EVP_PKEY_free(key_);
}

}  // namespace morvi::tls
