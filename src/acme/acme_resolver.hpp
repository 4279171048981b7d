#pragma once
// The certificate resolver of ACME mode. Normal handshakes get the current certified key,
// which the ACME client swaps at run time (a renewal needs no restart); ACME validation
// handshakes get the TLS-ALPN-01 certificate of the domain they name in SNI, and nothing
// when no validation of that domain is in progress.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tls/certified_key.hpp"

struct ssl_st;

namespace morvi::tls {
class TlsServerConfig;
}

namespace morvi::acme {

class AcmeCertResolver final : public tls::CertResolver {
 public:
  // The current certificate; null before the first one was deployed (the handshake fails).
  std::shared_ptr<const tls::CertifiedKey> resolve() const override;
  // The validation certificate for `server_name` (ASCII case-insensitive), or null.
  std::shared_ptr<const tls::CertifiedKey> resolve_validation(std::string_view server_name) const;

  // Replaces the current certificate. Handshakes in progress keep the one they took.
  void deploy(std::shared_ptr<const tls::CertifiedKey> key);
  void set_validation(std::string_view domain, std::shared_ptr<const tls::CertifiedKey> key);
  void clear_validation(std::string_view domain);

 private:
  mutable std::mutex mutex_;  // held only to copy or swap a handle
  std::shared_ptr<const tls::CertifiedKey> current_;
  std::map<std::string, std::shared_ptr<const tls::CertifiedKey>, std::less<>> validation_;
};

// Makes the validation configuration `challenge` (ALPN "acme-tls/1" only) answer each
// handshake with resolver->resolve_validation(SNI); a handshake without SNI, or naming a
// domain that is not being validated, fails. `challenge` keeps the resolver alive.
void serve_acme_validation(tls::TlsServerConfig& challenge, std::shared_ptr<const AcmeCertResolver> resolver);

}  // namespace morvi::acme
