#pragma once
// The task that drives the ACME client for the life of the process: it logs each event,
// recognises rate limiting (one WARN until a new certificate is deployed), names corrupt
// cache files, and pauses for the not-before delay after each failure.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acme/acme_client.hpp"
#include "acme/acme_error_text.hpp"

namespace morvi::tls {
class CertExpiry;
}

namespace morvi::acme {

// What the hints for a corrupt cache file name: the exact files of this domain list,
// contact list and directory (the cache directory may hold others' files, which must stay),
// and whether a new order counts against Let's Encrypt's production limits.
struct AcmeCacheHints {
  std::string cert_file;     // full path of the certificate file
  std::string account_file;  // full path of the account key file
  bool lets_encrypt_production = false;
};

// The event task's memory and its reaction to one event. A failure is one of issuance until
// a certificate was deployed (the cached one or a new one), and one of renewal from then on: a
// cached file that could not be loaded was never served.
class AcmeEventLog {
 public:
  AcmeEventLog(std::chrono::seconds not_before, std::shared_ptr<const tls::CertExpiry> expiry, AcmeCacheHints hints)
      : not_before_(not_before), expiry_(std::move(expiry)), hints_(std::move(hints)) {}

  // Logs `event` and runs the expiry check after deployments. Returns the pause before
  // the next event is taken (the not-before delay after an error, else zero).
  std::chrono::seconds handle(const AcmeEvent& event);

  bool had_cert() const { return had_cert_; }
  bool rate_limited() const { return rate_limited_; }

 private:
  bool had_cert_ = false;
  bool rate_limited_ = false;
  std::chrono::seconds not_before_;
  std::shared_ptr<const tls::CertExpiry> expiry_;
  AcmeCacheHints hints_;
};

// Spawns the detached event task on `executor`.
void spawn_acme_task(const boost::asio::any_io_executor& executor, std::shared_ptr<AcmeState> state,
                     std::chrono::seconds not_before, std::shared_ptr<const tls::CertExpiry> expiry,
                     AcmeCacheHints hints);

}  // namespace morvi::acme
