#pragma once
// A certificate chain with its signing key, as handed to each handshake. Immutable once
// made and shared by handle: a reload swaps handles, and a handshake in progress keeps the
// one it took. OpenSSL types are only forward-declared here.

#include <memory>

struct x509_st;
struct evp_pkey_st;
struct stack_st_X509;

namespace morvi::tls {

class CertifiedKey {
 public:
  // Takes ownership of one reference of each: `leaf`, `key`, and `intermediates` with its
  // certificates (may be empty, never null).
  CertifiedKey(x509_st* leaf, stack_st_X509* intermediates, evp_pkey_st* key);
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  // The end-entity certificate (first in the file).
  x509_st* leaf() const { return leaf_; }
  // The certificates after it, in file order.
  stack_st_X509* intermediates() const { return intermediates_; }
  evp_pkey_st* key() const { return key_; }

 private:
  x509_st* leaf_;
  stack_st_X509* intermediates_;
  evp_pkey_st* key_;
};

// Interface through which every handshake asks for its certificate. Runs inside many
// handshakes at once; must answer quickly and never without a certificate.
class CertResolver {
 public:
  virtual ~CertResolver() = default;
  virtual std::shared_ptr<const CertifiedKey> resolve() const = 0;
};

}  // namespace morvi::tls
