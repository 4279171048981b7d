#pragma once
// Static-certificate mode: the PEM chain and key named by [server.tls] cert_path and
// key_path, checked to belong together, served by StaticCertResolver and swapped in place
// on SIGHUP.

#include <memory>
#include <shared_mutex>
#include <string>

#include "base/result.hpp"
#include "tls/cert_expiry.hpp"
#include "tls/certified_key.hpp"

namespace morvi::tls {

// Reads both files whole (plain blocking reads). The chain is every "CERTIFICATE" block of
// the certificate file in order (other blocks skipped); the key is the first "RSA PRIVATE
// KEY", "PRIVATE KEY" or "EC PRIVATE KEY" block of the key file (an "ENCRYPTED PRIVATE KEY"
// block is skipped, and a pass-phrase is never asked for).
// Failures, each as a context line over its cause:
//   "failed to load TLS certificate chain from {cert}": unreadable, malformed PEM, or
//       "no PEM certificates found";
//   "failed to load TLS private key from {key}": unreadable, malformed PEM, or
//       "no PEM private key found";
//   "TLS key {key} does not match certificate {cert}": a key OpenSSL cannot load, or whose
//       public key differs from the first certificate's.
Result<std::shared_ptr<const CertifiedKey>> load_static_certificate(const std::string& cert_path,
                                                                    const std::string& key_path);

// The notAfter of the first certificate of a loaded chain; none when unreadable.
std::optional<std::int64_t> certified_key_not_after(const CertifiedKey& key);

class StaticCertResolver final : public CertResolver {
 public:
  StaticCertResolver(std::string cert_path, std::string key_path, std::shared_ptr<const CertifiedKey> current,
                     std::shared_ptr<CertExpiry> expiry);

  // The current certified key, whatever the ClientHello says.
  std::shared_ptr<const CertifiedKey> resolve() const override;

  // Loads both files again. On failure logs ERROR "SIGHUP: TLS certificate reload failed,
  // keeping the old one: {error: causes...}" and keeps the current key and expiry. On
  // success stores the new notAfter (when readable), swaps the key in, runs the expiry
  // check and logs INFO "SIGHUP: TLS certificate reloaded".
  void reload();

  const std::string& cert_path() const { return cert_path_; }
  const std::string& key_path() const { return key_path_; }
  const std::shared_ptr<CertExpiry>& expiry() const { return expiry_; }

 private:
  const std::string cert_path_;
  const std::string key_path_;
  mutable std::shared_mutex mutex_;  // guards current_; held only to copy or swap the handle
  std::shared_ptr<const CertifiedKey> current_;
  const std::shared_ptr<CertExpiry> expiry_;
};

}  // namespace morvi::tls
