// What an ACME server sends back, as our ACME client reads it: the directory, order,
// authorization and problem documents, the Retry-After value, the certificate chain (read
// behind the order's private key, as the client does), and the error text of a failed
// order, which carries the server's problem document into the log. Properties: readers
// never fail on a JSON object; a read document written back as JSON reads the same; the
// poll delay stays within its bounds; the time a Retry-After header names, once in a failure
// text, is read back from it unchanged; the retry-after and WARN excerpts are bounded cuts of
// the text that never split a valid UTF-8 character.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/acme_certs.hpp"
#include "acme/acme_documents.hpp"
#include "acme/acme_error_text.hpp"
#include "acme/retry_after_time.hpp"
#include "base/json_writer.hpp"
#include "fuzz/fuzz_check.hpp"
#include "websocket/ws_inbound.hpp"

namespace {

using namespace morvi::acme;

// The order's certificate key, which run_order puts before the chain the server sends. A
// fixed test key, so that the committed seeds hold a certificate that belongs to it.
constexpr std::string_view kOrderKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgCm3ZR49RDLsBDrfa\n"
    "3DGK3qrDw8wGxxsW9kVjc1cgJpehRANCAARKM0gDiMWlv6W07GHqO8EyLqJswzA9\n"
    "ArUZfqSzI/iFSLfM5efgXknnCp7XJueU2d8LTzTeXY7nuMcCeIWC1OKJ\n"
    "-----END PRIVATE KEY-----\n";

bool starts_character(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

void check_order_round_trip(const AcmeOrder& order) {
  morvi::json::Writer writer;
  writer.begin_object();
  writer.key("status");
  writer.string(order.status);
  writer.key("finalize");
  writer.string(order.finalize);
  writer.key("certificate");
  writer.string(order.certificate);
  writer.key("authorizations");
  writer.begin_array();
  for (const auto& url : order.authorizations) writer.string(url);
  writer.end_array();
  writer.end_object();
  const auto again = read_acme_order(std::move(writer).take());
  FUZZ_CHECK(again && again->status == order.status && again->finalize == order.finalize &&
             again->certificate == order.certificate && again->authorizations == order.authorizations);
}

void check_authorization_round_trip(const AcmeAuthorization& authz) {
  morvi::json::Writer writer;
  writer.begin_object();
  writer.key("status");
  writer.string(authz.status);
  writer.key("identifier");
  writer.begin_object();
  writer.key("type");
  writer.string("dns");
  writer.key("value");
  writer.string(authz.domain);
  writer.end_object();
  writer.key("challenges");
  writer.begin_array();
  writer.begin_object();
  writer.key("type");
  writer.string("tls-alpn-01");
  writer.key("url");
  writer.string(authz.challenge_url);
  writer.key("token");
  writer.string(authz.token);
  writer.end_object();
  writer.end_array();
  writer.end_object();
  const auto again = read_acme_authorization(std::move(writer).take());
  FUZZ_CHECK(again && again->status == authz.status && again->domain == authz.domain &&
             again->challenge_url == authz.challenge_url && again->token == authz.token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto problem = read_acme_problem(body);
  const auto directory = read_acme_directory(body);
  const auto order = read_acme_order(body);
  const auto authorization = read_acme_authorization(body);
  // Every reader takes the same texts as objects.
  FUZZ_CHECK(order.ok() == problem.has_value() && authorization.ok() == problem.has_value());
  if (directory) {
    FUZZ_CHECK(problem.has_value());
    FUZZ_CHECK(!directory->new_nonce.empty() && !directory->new_account.empty() && !directory->new_order.empty());
  } else {
    FUZZ_CHECK(!directory.error().message().empty());
  }
  if (order) check_order_round_trip(*order);
  if (authorization) check_authorization_round_trip(*authorization);

  const auto delay = acme_poll_delay(std::string(body));
  FUZZ_CHECK(delay == kAcmeDefaultPollDelay || (delay.count() >= 1 && delay <= kAcmeMaxPollDelay));

  // The body as a Retry-After value: its time goes into the failure text ahead of the
  // problem document, where the event task must find exactly that time.
  constexpr std::chrono::seconds kReceived{1'700'000'000};
  if (const auto when = retry_after_time_text(body, std::chrono::system_clock::time_point(kReceived))) {
    FUZZ_CHECK(when->size() == 23 && when->ends_with(" UTC"));
    FUZZ_CHECK(acme_retry_after("order: newOrder: status: 429, retry after " + *when + ", " + std::string(body)) ==
               *when);
  }

  // A failed order's event text, as http_failure and the event task put it together.
  const std::string msg = "order: newOrder: status: 400, " + std::string(body);
  (void)is_acme_rate_limit(msg);
  if (const auto retry = acme_retry_after(msg)) {
    FUZZ_CHECK(!retry->empty() && retry->size() <= 64);
    // The cut ends on a character boundary: what follows it starts a character.
    const std::size_t at = msg.find(*retry, msg.find("retry after "));
    FUZZ_CHECK(at != std::string::npos && starts_character(msg, at + retry->size()));
  }
  const std::string_view excerpt = acme_warn_excerpt(msg);
  // 400 characters of at most 4 bytes each, whatever the server sent; from a valid text,
  // exactly its first 400 characters.
  FUZZ_CHECK(msg.starts_with(excerpt) && excerpt.size() <= 400 * 4);
  if (morvi::websocket::is_valid_utf8(msg)) {
    std::size_t chars = 0;
    for (const char c : msg) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    std::size_t kept = 0;
    for (const char c : excerpt) kept += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    FUZZ_CHECK(kept == std::min<std::size_t>(chars, 400) && starts_character(msg, excerpt.size()));
  }

  // Reading the key costs a millisecond: only for bodies that could hold a certificate.
  if (body.find("-----BEGIN") != std::string_view::npos) {
    const auto bundle = parse_cert_bundle(std::string(kOrderKeyPem) + std::string(body));
    if (bundle) FUZZ_CHECK(bundle->key != nullptr);
  }
  return 0;
}
