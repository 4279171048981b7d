#pragma once
// Our ACME (RFC 8555) client for TLS-ALPN-01 (RFC 8737). The state is driven by the one
// task that polls its events: the first poll deploys the cached certificate, later polls
// wait until an order is due (two thirds of the certificate's lifetime, at once without a
// certificate, or after the back-off of a failed attempt), run it and report what
// happened. Nothing touches the network unless an order is due, and nothing is ever due
// while the cached certificate is corrupt: the operator replaces it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acme/acme_cache.hpp"
#include "acme/acme_resolver.hpp"
#include "base/result.hpp"

namespace morvi::acme {

class AcmeHttpClient;
class AcmeAccountKey;

inline constexpr std::string_view kLetsEncryptProductionDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kLetsEncryptStagingDirectory =
    "https://acme-staging-v02.api.letsencrypt.org/directory";

// Test-only overrides, read by the ACME client alone: another directory URL, and an extra
// trust anchor (PEM file) for that server's HTTPS.
inline constexpr const char* kTestAcmeDirectoryEnv = "MORVI_TEST_ACME_DIRECTORY";
inline constexpr const char* kTestAcmeCaFileEnv = "MORVI_TEST_ACME_CA_FILE";

inline constexpr std::chrono::seconds kAcmeFirstBackoff{60};
inline constexpr std::chrono::seconds kAcmeMaxBackoff{6 * 3600};
inline constexpr std::chrono::seconds kAcmeRecheckInterval{6 * 3600};
// badNonce is retryable by design (RFC 8555 section 6.5), and servers reject good nonces
// at random to test that: retry a few times, but never loop on a server that always does.
inline constexpr int kAcmeMaxBadNonceRetries = 20;
// Bounds on waiting for the ACME server to finish validating or issuing.
inline constexpr int kAcmeMaxPolls = 60;

struct AcmeClientConfig {
  std::vector<std::string> domains;
  std::vector<std::string> contacts;  // "mailto:..." each
  std::string directory_url;
  std::optional<std::string> extra_ca_file;
};

struct AcmeEvent {
  enum class Kind { DeployedCachedCert, DeployedNewCert, CertCacheStore, AccountCacheStore, Error };
  Kind kind;
  std::string error;  // Kind::Error only: "order: ...", "cert cache load: ", ...
};

class AcmeState {
 public:
  static Result<std::shared_ptr<AcmeState>> create(AcmeClientConfig config, std::shared_ptr<DiskAcmeCache> cache);
  ~AcmeState();

  // Serves the current certificate and the validation certificates.
  const std::shared_ptr<AcmeCertResolver>& resolver() const { return resolver_; }
  const AcmeClientConfig& config() const { return config_; }

  // The next event; waits (possibly hours) until there is one. One poller at a time.
  boost::asio::awaitable<AcmeEvent> next_event();

 private:
  struct Account;
  AcmeState(AcmeClientConfig config, std::shared_ptr<DiskAcmeCache> cache, std::shared_ptr<AcmeHttpClient> http);

  boost::asio::awaitable<void> load_cached_cert();
  // The whole order; the failure's full event text.
  boost::asio::awaitable<std::optional<std::string>> run_order();
  std::chrono::system_clock::time_point next_due() const;

  AcmeClientConfig config_;
  std::shared_ptr<DiskAcmeCache> cache_;
  std::shared_ptr<AcmeHttpClient> http_;
  std::shared_ptr<AcmeCertResolver> resolver_;
  std::deque<AcmeEvent> pending_;
  bool started_ = false;
  bool cached_cert_corrupt_ = false;
  std::optional<std::int64_t> not_before_;
  std::optional<std::int64_t> not_after_;
  std::chrono::seconds backoff_{0};
  std::chrono::system_clock::time_point retry_at_{};
  std::unique_ptr<Account> account_;
};

}  // namespace morvi::acme
