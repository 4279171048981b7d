#pragma once
// The ACME client's HTTPS: one HTTP/1.1 request per connection to the ACME server, the
// server verified against the public roots built into the binary (plus an optional extra
// anchor for a test server; see acme_trust_store.hpp). Beast and asio::ssl stay in the .cpp.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace morvi::acme {

// Bounds on one exchange with the ACME server.
inline constexpr std::chrono::seconds kAcmeHttpTimeout{30};
inline constexpr std::size_t kAcmeMaxResponseBytes = 1 << 20;

struct AcmeHttpResponse {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  std::string replay_nonce;  // empty when the response carried none
  std::string location;
  std::optional<std::string> retry_after;
};

class AcmeHttpClient {
 public:
  // TLS 1.3 client that trusts the built-in public roots and, when given, the certificates
  // of `extra_ca_file` (PEM); never the host's trust store. Fails when the trust anchors
  // cannot be loaded.
  static Result<std::shared_ptr<AcmeHttpClient>> create(const std::optional<std::string>& extra_ca_file);
  ~AcmeHttpClient();

  // `method` on an https:// `url`; `body` sent with `content_type` when not empty. Fails on
  // a bad URL, resolution, connection, verification, time-out or an oversized response;
  // any HTTP status is a response.
  boost::asio::awaitable<Result<AcmeHttpResponse>> request(std::string method, std::string url, std::string body,
                                                           std::string content_type);

 private:
  struct Impl;
  explicit AcmeHttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvi::acme
