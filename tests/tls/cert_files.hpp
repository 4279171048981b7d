#pragma once
// Test helper: self-signed certificates and keys as PEM text, with chosen validity, key
// type and key encryption.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

namespace morvi::tls::testing {

struct OwnedKey {
  std::shared_ptr<EVP_PKEY> key;
  static OwnedKey ec() { return {std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free)}; }
  static OwnedKey ed25519() { return {std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free)}; }
  static OwnedKey rsa() { return {std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), EVP_PKEY_free)}; }
};

// notAfter either as seconds from now or as an ASN.1 time text ("20300101000000Z").
struct Validity {
  long not_after_from_now = 86400;
  std::string not_after_text;
};

inline std::shared_ptr<X509> make_cert(const OwnedKey& key, const std::string& cn, const Validity& validity = {}) {
  std::shared_ptr<X509> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  if (validity.not_after_text.empty()) {
    X509_gmtime_adj(X509_getm_notAfter(x.get()), validity.not_after_from_now);
  } else {
    ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), validity.not_after_text.c_str());
  }
  X509_set_pubkey(x.get(), key.key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_sign(x.get(), key.key.get(), EVP_PKEY_id(key.key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256());
  return x;
}

inline std::string cert_pem(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// PKCS#8 ("PRIVATE KEY"), or encrypted PKCS#8 ("ENCRYPTED PRIVATE KEY") with a pass-phrase,
// or the traditional form ("EC PRIVATE KEY" / "RSA PRIVATE KEY"), plain or encrypted with a
// pass-phrase ("Proc-Type: 4,ENCRYPTED" headers).
enum class KeyForm { Pkcs8, EncryptedPkcs8, Traditional, EncryptedTraditional };

inline std::string key_pem(const OwnedKey& key, KeyForm form = KeyForm::Pkcs8) {
  BIO* bio = BIO_new(BIO_s_mem());
  switch (form) {
    case KeyForm::Pkcs8:
      PEM_write_bio_PKCS8PrivateKey(bio, key.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyForm::EncryptedPkcs8: {
      char pass[] = "secret";
      PEM_write_bio_PKCS8PrivateKey(bio, key.key.get(), EVP_aes_256_cbc(), pass, 6, nullptr, nullptr);
      break;
    }
    case KeyForm::Traditional:
      PEM_write_bio_PrivateKey_traditional(bio, key.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyForm::EncryptedTraditional: {
      unsigned char pass[] = "secret";
      PEM_write_bio_PrivateKey_traditional(bio, key.key.get(), EVP_aes_256_cbc(), pass, 6, nullptr, nullptr);
      break;
    }
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace morvi::tls::testing
