/*
 * Finds when a certificate expires, keeps that time for other tasks and logs when it is near or
 * past. PEM text is walked to its first certificate, whose DER form is parsed by OpenSSL and
 * converted to Unix seconds. The result goes into a mutex-guarded value that the checks read
 * later.
 */
#include "tls/cert_expiry.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "base/log.hpp"
#include "metrics/metrics.hpp"
#include "tls/pem_io.hpp"

namespace morvi::tls {
namespace {

// Days-from-civil (proleptic Gregorian), so the conversion needs no time zone of the host.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the end. For 1970-01-01, y becomes
  // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round down for negative years, which keeps yoe within 0 to
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t now_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs < 0 ? 0 : secs;
}

}  // namespace

std::optional<std::int64_t> CertExpiry::not_after() const {
  std::lock_guard lock(mutex_);
  return not_after_;
}

void CertExpiry::store(std::int64_t not_after) {
  {
    std::lock_guard lock(mutex_);
    not_after_ = not_after;
  }
  metrics::tls_cert_not_after_seconds().set(static_cast<double>(not_after));
}

std::optional<std::int64_t> cert_not_after(ByteView der) {
  // d2i_X509 advances the pointer it is given, so it gets a local copy.
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    // OpenSSL's error queue belongs to the thread; entries left here could be mistaken for the
    // failure of a later TLS call.
    ERR_clear_error();
    return std::nullopt;
  }
  // ASN1_TIME_to_tm normalises UTCTime and GeneralizedTime (with any offset) to UTC.
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                            static_cast<unsigned>(tm.tm_mday));
  return days * 86400 + std::int64_t{tm.tm_hour} * 3600 + std::int64_t{tm.tm_min} * 60 + tm.tm_sec;
}

void record_cert_expiry(CertExpiry& expiry, std::string_view pem) {
  PemReader reader(pem);
  if (!reader.valid()) return;
  PemBlock block;
  for (;;) {
    if (reader.next(block) != PemRead::Block) {
      ERR_clear_error();
      return;
    }
    // The first certificate block ends the walk even when its date is unreadable, in which case
    // the earlier stored value stays.
    if (block.label() == PEM_STRING_X509) {
      if (const auto not_after = cert_not_after(block.der())) expiry.store(*not_after);
      return;
    }
  }
}

void check_cert_expiry(const CertExpiry& expiry) { check_cert_expiry_at(expiry, now_unix_seconds()); }

void check_cert_expiry_at(const CertExpiry& expiry, std::int64_t now) {
  const std::optional<std::int64_t> not_after = expiry.not_after();
  if (!not_after) return;
  const std::int64_t remaining = *not_after - now;
  if (remaining <= 0) {
    MORVI_LOG_ERROR(log_target::kTls,
                    "TLS certificate being served has EXPIRED; clients will reject it. With ACME a new order is in "
                    "progress (check the ACME warnings); with a static certificate, renew it and reload (SIGHUP).");
  } else if (remaining < kCertExpiryWarnSecs) {
    MORVI_LOG_WARN(log_target::kTls,
                   "TLS certificate expires in {} day(s). With ACME this means renewal has been failing (check the "
                   "ACME warnings); with a static certificate, renew it and reload (SIGHUP).",
                   remaining / 86400);
  }
}

}  // namespace morvi::tls
