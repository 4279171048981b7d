#pragma once
// The notAfter of the certificate being served, and the check that warns a week ahead of
// it. Shared by TLS set-up, the SIGHUP reload, the expiry task and the ACME cache; every
// store also sets the gauge morvi_tls_cert_not_after_seconds.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"

namespace morvi::tls {

// Seconds from which on an expiry is not worth a warning (7 days).
inline constexpr std::int64_t kCertExpiryWarnSecs = 7 * 86400;

class CertExpiry {
 public:
  // The stored notAfter (Unix seconds, UTC); none until a readable value was stored.
  std::optional<std::int64_t> not_after() const;
  // Stores `not_after` and sets the gauge in the same step. A value is never cleared.
  void store(std::int64_t not_after);

 private:
  mutable std::mutex mutex_;  // held only to copy or store the value
  std::optional<std::int64_t> not_after_;
};

// The notAfter of one DER-encoded X.509 certificate as Unix seconds; none when the bytes
// do not parse as a certificate.
std::optional<std::int64_t> cert_not_after(ByteView der);

// Stores the notAfter of the first "CERTIFICATE" block of `pem` (other blocks, such as a
// key in front of it, are skipped). Does nothing, silently, when there is no such block,
// the PEM text is malformed or the notAfter cannot be read.
void record_cert_expiry(CertExpiry& expiry, std::string_view pem);

// Logs ERROR when the stored certificate has expired, WARN with the whole days left when
// it expires within 7 days, nothing otherwise or when no notAfter is stored. The clock is
// the system clock in whole Unix seconds (0 before 1970).
void check_cert_expiry(const CertExpiry& expiry);
// The same against a given `now` (Unix seconds).
void check_cert_expiry_at(const CertExpiry& expiry, std::int64_t now);

}  // namespace morvi::tls
