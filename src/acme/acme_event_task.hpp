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

// The event task's memory and its reaction to one event.
class AcmeEventLog {
 public:
  AcmeEventLog(bool had_cert, std::chrono::seconds not_before, std::shared_ptr<const tls::CertExpiry> expiry)
      : had_cert_(had_cert), not_before_(not_before), expiry_(std::move(expiry)) {}

  // Logs `event` and runs the expiry check after deployments. Returns the pause before
  // the next event is taken (the not-before delay after an error, else zero).
  std::chrono::seconds handle(const AcmeEvent& event);

  bool had_cert() const { return had_cert_; }
  bool rate_limited() const { return rate_limited_; }

 private:
  bool had_cert_;
  bool rate_limited_ = false;
  std::chrono::seconds not_before_;
  std::shared_ptr<const tls::CertExpiry> expiry_;
};

// Spawns the detached event task on `executor`.
void spawn_acme_task(const boost::asio::any_io_executor& executor, std::shared_ptr<AcmeState> state, bool had_cert,
                     std::chrono::seconds not_before, std::shared_ptr<const tls::CertExpiry> expiry);

}  // namespace morvi::acme
