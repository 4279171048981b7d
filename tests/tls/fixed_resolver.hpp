#pragma once
// Test helper: a certificate resolver that always answers with one fresh self-signed
// certificate, for tests and benchmarks that need a working server configuration.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "tests/tls/cert_files.hpp"
#include "tls/certified_key.hpp"

namespace morvi::tls::testing {

class FixedResolver final : public CertResolver {
 public:
  explicit FixedResolver(const OwnedKey& key = OwnedKey::ec(), const std::string& cn = "relay") {
    auto cert = make_cert(key, cn);
    // CertifiedKey takes ownership of one reference to each.
    X509_up_ref(cert.get());
    EVP_PKEY_up_ref(key.key.get());
    key_ = std::make_shared<CertifiedKey>(cert.get(), sk_X509_new_null(), key.key.get());
  }
  std::shared_ptr<const CertifiedKey> resolve() const override { return key_; }

 private:
  std::shared_ptr<const CertifiedKey> key_;
};

}  // namespace morvi::tls::testing
