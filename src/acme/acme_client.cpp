/*
 * Keeps one certificate current and reports what happens as a stream of events. next_event loads
 * the cached bundle once, then sleeps until an order is due, runs it and hands out the queued
 * events one per call. run_order takes one attempt from the directory through account,
 * authorizations and finalization to the deployed chain. AcmeSession keeps the directory's URLs
 * and the nonce for that attempt, while the account, validity times and backoff live on in
 * AcmeState. Calls to next_event must not overlap, because it changes plain members across
 * suspension points.
 */
#include "acme/acme_client.hpp"

// g++ 12 reports Asio's own coroutine-frame delete as mismatched in long coroutines (a
// false positive of its inliner; clang and the sanitizers see nothing).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "acme/acme_certs.hpp"
#include "acme/acme_documents.hpp"
#include "acme/acme_http.hpp"
#include "acme/acme_jws.hpp"
#include "acme/retry_after_time.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"

namespace morvi::acme {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::system_clock;
// Turns an asynchronous error into a returned value, so an interrupted timer wait does not throw
// out of the coroutine.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kJoseJson = "application/jose+json";

// Joins the message and its causes on one line: message "a" with causes "b" and "c" gives "a: b:
// c".
std::string error_text(const Error& error) {
  std::string out = error.message();
  for (const auto& cause : error.causes()) out += ": " + cause;
  return out;
}

// Both conversions only reinterpret the memory, so the source must outlive the view.
std::string_view as_text(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
ByteView as_bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// "<what>: status: <code>, retry after <time>, <problem document>". The time comes from a
// Retry-After header, which may be the only place the server names it (its problem text
// need not); first in the text, so the event task's reading of a retry time finds it.
Error http_failure(std::string_view what, const AcmeHttpResponse& response) {
  std::string text = std::string(what) + ": status: " + std::to_string(response.status);
  if (response.retry_after) {
    // A header from which no time can be read is left out of the text.
    if (auto when = retry_after_time_text(*response.retry_after, Clock::now())) text += ", retry after " + *when;
  }
  if (!response.body.empty()) {
    // A problem document is its type and detail: the raw JSON would spread over several
    // lines of the log and bury the cause.
    const auto problem = read_acme_problem(response.body);
    // A body may parse as a problem and still have neither type nor detail. It is then quoted as
    // one line, so that the message still shows what the server sent.
    const bool named = problem && !(problem->type.empty() && problem->detail.empty());
    text += ", " + (named ? acme_problem_text(*problem) : acme_one_line(response.body));
  }
  return Error(std::move(text));
}

// Why an authorization or order ended: the server's problem when it names one.
std::string ended_because(const std::optional<AcmeProblem>& problem) {
  if (problem && !(problem->type.empty() && problem->detail.empty())) return acme_problem_text(*problem);
  return "the ACME server names no error";
}

std::chrono::seconds poll_delay(const AcmeHttpResponse& response) { return acme_poll_delay(response.retry_after); }

// badNonce is the one refusal that a retry with the nonce it carried may cure.
bool is_bad_nonce(const AcmeHttpResponse& response) {
  // Checking the status first avoids parsing the body of other responses, including large
  // successful ones.
  if (response.status != 400) return false;
  const auto problem = read_acme_problem(response.body);
  return problem && problem->type == kAcmeBadNonce;
}

// The timer runs on the steady clock, so a change of the wall clock does not shorten or lengthen a
// wait already begun. The wait's result is dropped, so callers must look at the time or state
// again afterwards.
asio::awaitable<void> sleep_for(Clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(kAwait);
}

}  // namespace

// Exists only once newAccount has succeeded. kid is the account URL from that response, and later
// requests name the account by it.
struct AcmeState::Account {
  AcmeAccountKey key;
  std::string kid;
};

// One attempt's conversation with the ACME server: the directory, the nonce, the account.
class AcmeSession {
 public:
  AcmeSession(AcmeHttpClient& http, std::string directory_url) : http_(http), directory_url_(std::move(directory_url)) {}

  asio::awaitable<Status> fetch_directory();
  // A signed POST; a badNonce refusal is retried (a few times) with the nonce it carried.
  asio::awaitable<Result<AcmeHttpResponse>> post(std::string_view what, const AcmeAccountKey& key,
                                                 std::optional<std::string_view> kid, const std::string& url,
                                                 std::string_view payload);

  const std::string& new_account() const { return new_account_; }
  const std::string& new_order() const { return new_order_; }

 private:
  // Borrowed: the client must outlive the session. run_order passes the one that AcmeState holds.
  AcmeHttpClient& http_;
  std::string directory_url_;
  // This and the next two URLs are empty until fetch_directory succeeds, so it must run before the
  // first post.
  std::string new_nonce_;
  std::string new_account_;
  std::string new_order_;
  // Empty means that the next post must fetch a nonce first.
  std::string nonce_;
};

// Changes the session only after the whole directory has been read; a failure leaves the URLs as
// they were.
asio::awaitable<Status> AcmeSession::fetch_directory() {
    auto got = co_await http_.request("GET", directory_url_, "", "");
    if (!got) co_return Status(fail(std::move(got).error().context("directory")));
    if (got->status != 200) co_return Status(fail(http_failure("directory", *got)));
    auto directory = read_acme_directory(got->body);
    if (!directory) co_return Status(fail(std::move(directory).error().context("directory")));
    new_nonce_ = std::move(directory->new_nonce);
    new_account_ = std::move(directory->new_account);
    new_order_ = std::move(directory->new_order);
    co_return Status();
  }

// Sends one request and keeps the nonce chain going. kid is absent for newAccount, when no account
// URL is known yet. An empty payload reads a resource, as ACME does reads by signed POST too. Any
// status from 400 up becomes an error, so callers see just the responses below that.
asio::awaitable<Result<AcmeHttpResponse>> AcmeSession::post(std::string_view what, const AcmeAccountKey& key,
                                                            std::optional<std::string_view> kid,
                                                            const std::string& url, std::string_view payload) {
    using Out = Result<AcmeHttpResponse>;
    for (int attempt = 0;; ++attempt) {
      if (nonce_.empty()) {
        // Needed for the first post of a session and after a response that carried no nonce;
        // otherwise the previous response supplies it.
        auto fresh = co_await http_.request("HEAD", new_nonce_, "", "");
        if (!fresh) co_return Out(fail(std::move(fresh).error().context(std::string(what) + ": newNonce")));
        nonce_ = fresh->replay_nonce;
        if (nonce_.empty()) co_return Out(fail(Error(std::string(what) + ": newNonce gave no nonce")));
      }
      // Signed anew on each pass, because the signature covers the nonce and the URL.
      std::string body = acme_jws(key, kid, nonce_, url, payload);
      // A nonce is good for one request. Clearing it before the send means that a failed transfer
      // cannot leave a used one behind for the next post.
      nonce_.clear();
      auto got = co_await http_.request("POST", url, std::move(body), std::string(kJoseJson));
      if (!got) co_return Out(fail(std::move(got).error().context(std::string(what))));
      // Taken before the status is examined, since refusals carry a nonce too and the badNonce
      // retry depends on it.
      nonce_ = got->replay_nonce;
      // With a limit of n retries at most n + 1 requests go out; the last badNonce falls through
      // and is reported like other failures.
      if (is_bad_nonce(*got) && attempt < kAcmeMaxBadNonceRetries) {
        MORVI_LOG_DEBUG(log_target::kTls, "ACME: {}: badNonce, retrying with the nonce it carried", what);
        continue;
      }
      if (got->status >= 400) co_return Out(fail(http_failure(what, *got)));
      co_return got;
    }
  }


AcmeState::AcmeState(AcmeClientConfig config, std::shared_ptr<DiskAcmeCache> cache,
                     std::shared_ptr<AcmeHttpClient> http)
    : config_(std::move(config)),
      cache_(std::move(cache)),
      http_(std::move(http)),
      resolver_(std::make_shared<AcmeCertResolver>()) {}

// Defined here because Account is complete only in this file, and destroying account_ needs the
// complete type.
AcmeState::~AcmeState() = default;

// Setting up the HTTP client with the extra CA file can fail, which a constructor could not report
// as a Result.
Result<std::shared_ptr<AcmeState>> AcmeState::create(AcmeClientConfig config, std::shared_ptr<DiskAcmeCache> cache) {
  auto http = AcmeHttpClient::create(config.extra_ca_file);
  if (!http) return fail(std::move(http).error());
  return std::shared_ptr<AcmeState>(new AcmeState(std::move(config), std::move(cache), std::move(*http)));
}

Clock::time_point AcmeState::next_due() const {
  // A corrupt cached certificate is the operator's to replace (the event task's hint says
  // how): an order now would spend a production issuance and overwrite the file unasked.
  if (cached_cert_corrupt_) return Clock::time_point::max();
  // retry_at_ is the epoch unless an order has failed, so without a certificate an order is due at
  // once.
  Clock::time_point due = retry_at_;
  if (not_before_ && not_after_) {
    // Renewal falls at two thirds of the lifetime: a 90-day certificate is due 60 days after
    // notBefore. The later of this and retry_at_ wins, so a failed renewal still waits out its
    // backoff.
    const std::int64_t renew_at = *not_before_ + (*not_after_ - *not_before_) * 2 / 3;
    due = std::max(due, Clock::time_point(std::chrono::seconds(renew_at)));
  }
  return due;
}

// Ends in one of four ways. A read error queues an event and leaves the validity unset, so an
// order follows; a missing file does the same without an event. An unreadable bundle stops
// ordering, and a good one is deployed.
asio::awaitable<void> AcmeState::load_cached_cert() {
  auto loaded = co_await cache_->load_cert(config_.domains, config_.directory_url);
  if (!loaded) {
    pending_.push_back({AcmeEvent::Kind::Error, "cert cache load: " + error_text(loaded.error())});
    co_return;
  }
  if (!loaded->has_value()) co_return;
  auto bundle = parse_cert_bundle(as_text(**loaded));
  if (!bundle) {
    cached_cert_corrupt_ = true;
    pending_.push_back({AcmeEvent::Kind::Error, "cached cert parse: " + error_text(bundle.error())});
    co_return;
  }
  // The validity is not compared with the clock here. An expired certificate is deployed as well,
  // but its renewal time has passed, so the next call orders a replacement at once.
  resolver_->deploy(bundle->key);
  not_before_ = bundle->not_before;
  not_after_ = bundle->not_after;
  pending_.push_back({AcmeEvent::Kind::DeployedCachedCert, {}});
}

// Waits until there is something to report. One order can queue several events, and later calls
// drain those before they sleep or order again.
asio::awaitable<AcmeEvent> AcmeState::next_event() {
  if (!started_) {
    // Set before the load, so the cache is read once even when that read fails.
    started_ = true;
    co_await load_cached_cert();
  }
  while (pending_.empty()) {
    const auto now = Clock::now();
    const auto due = next_due();
    if (due > now) {
      // Sleep in spells of at most 6 hours so a changed wall clock is noticed.
      co_await sleep_for(std::min<Clock::duration>(due - now, kAcmeRecheckInterval));
      // Both the time and the due point are worked out afresh after each sleep.
      continue;
    }
    // A value is the failure text; an empty result means success, which has queued its own events
    // already and so ends the loop.
    if (auto failure = co_await run_order()) {
      pending_.push_back({AcmeEvent::Kind::Error, std::move(*failure)});
      // Doubles on each failure in a row: first kAcmeFirstBackoff, then twice and four times that,
      // up to kAcmeMaxBackoff.
      backoff_ = backoff_.count() == 0 ? kAcmeFirstBackoff : std::min(backoff_ * 2, kAcmeMaxBackoff);
      retry_at_ = Clock::now() + backoff_;
    } else {
      backoff_ = std::chrono::seconds(0);
      // Back to the epoch, so the new certificate's renewal time alone decides the next order.
      retry_at_ = {};
    }
  }
  AcmeEvent event = std::move(pending_.front());
  pending_.pop_front();
  co_return event;
}

// Returns the failure text, or nothing on success. The text's prefix names the stage: "order",
// "account cache load" or "new cert parse". Trouble with storing to the cache is queued as an
// event and does not fail the attempt.
asio::awaitable<std::optional<std::string>> AcmeState::run_order() {
  using Out = std::optional<std::string>;
  auto order_failure = [](const Error& e) { return Out("order: " + error_text(e)); };
  // A new session for each attempt re-reads the directory and carries no nonce over from an
  // earlier one.
  AcmeSession session(*http_, config_.directory_url);
  if (auto s = co_await session.fetch_directory(); !s) co_return order_failure(s.error());

  // The account: created lazily, on the first order of the process.
  if (!account_) {
    auto cached = co_await cache_->load_account(config_.contacts, config_.directory_url);
    // Stops here instead of generating a key: a new key would be stored over an account file that
    // may just be temporarily unreadable.
    if (!cached) co_return Out("account cache load: " + error_text(cached.error()));
    std::optional<AcmeAccountKey> key;
    bool is_new = false;
    if (cached->has_value()) {
      auto parsed = AcmeAccountKey::from_pkcs8_der(**cached);
      if (!parsed) co_return order_failure(parsed.error().context("cached account key"));
      key.emplace(std::move(*parsed));
    } else {
      key.emplace(AcmeAccountKey::generate());
      is_new = true;
    }
    // Sent for a cached key too, because the cache holds the key but not the account URL. For a
    // key it already knows, an ACME server answers with the existing account.
    json::Writer payload;
    payload.begin_object();
    payload.key("termsOfServiceAgreed");
    payload.boolean(true);
    if (!config_.contacts.empty()) {
      payload.key("contact");
      payload.begin_array();
      for (const auto& c : config_.contacts) payload.string(c);
      payload.end_array();
    }
    payload.end_object();
    auto created =
        co_await session.post("newAccount", *key, std::nullopt, session.new_account(), std::move(payload).take());
    if (!created) co_return order_failure(created.error());
    if (created->location.empty()) co_return order_failure(Error("newAccount: no account URL in the response"));
    // A new key is stored only after the server has accepted it. If storing fails, the order goes
    // on with the account held in memory.
    if (is_new) {
      const Bytes der = key->to_pkcs8_der();
      auto stored = co_await cache_->store_account(config_.contacts, config_.directory_url, der);
      pending_.push_back(stored ? AcmeEvent{AcmeEvent::Kind::AccountCacheStore, {}}
                                : AcmeEvent{AcmeEvent::Kind::Error, "account cache store: " + error_text(stored.error())});
    }
    // Set last, so after an earlier failure the next attempt goes through the whole account step
    // again.
    account_ = std::make_unique<Account>(Account{std::move(*key), created->location});
  }
  // Both refer into account_, which is not replaced once set, so they stay valid across the awaits
  // below.
  const AcmeAccountKey& key = account_->key;
  const std::string_view kid = account_->kid;

  // The order.
  json::Writer order_payload;
  // For the domain "a.example" this gives {"identifiers":[{"type":"dns","value":"a.example"}]}.
  order_payload.begin_object();
  order_payload.key("identifiers");
  order_payload.begin_array();
  for (const auto& domain : config_.domains) {
    order_payload.begin_object();
    order_payload.key("type");
    order_payload.string("dns");
    order_payload.key("value");
    order_payload.string(domain);
    order_payload.end_object();
  }
  order_payload.end_array();
  order_payload.end_object();
  auto order = co_await session.post("newOrder", key, kid, session.new_order(), std::move(order_payload).take());
  if (!order) co_return order_failure(order.error());
  // Kept for polling after finalization; it comes from the response's Location and not from the
  // order document.
  const std::string order_url = order->location;
  if (order_url.empty()) co_return order_failure(Error("newOrder: no order URL in the response"));
  auto new_order = read_acme_order(order->body);
  if (!new_order) co_return order_failure(new_order.error().context("newOrder"));
  const std::string finalize_url = std::move(new_order->finalize);
  if (finalize_url.empty()) co_return order_failure(Error("newOrder: no finalize URL"));

  // Each authorization through TLS-ALPN-01.
  for (const auto& authz_url : new_order->authorizations) {
    auto authz = co_await session.post("authorization", key, kid, authz_url, "");
    if (!authz) co_return order_failure(authz.error());
    auto authorization = read_acme_authorization(authz->body);
    if (!authorization) co_return order_failure(authorization.error().context("authorization"));
    // A server may reuse an earlier validation, in which case there is no challenge to answer.
    if (authorization->status == "valid") continue;
    const std::string domain = std::move(authorization->domain);
    const std::string challenge_url = std::move(authorization->challenge_url);
    const std::string token = std::move(authorization->token);
    if (domain.empty() || challenge_url.empty() || token.empty()) {
      co_return order_failure(Error("authorization for " + (domain.empty() ? authz_url : domain) +
                                    " offers no tls-alpn-01 challenge"));
    }
    // Must be in place before the challenge is posted, since the server may connect as soon as it
    // receives that request.
    resolver_->set_validation(domain, make_validation_certificate(domain, acme_key_authorization(token, key)));
    struct ClearValidation {
      AcmeCertResolver& resolver;
      std::string domain;
      // Runs at the end of the loop pass and on each early co_return, so the validation
      // certificate does not outlive its authorization.
      ~ClearValidation() { resolver.clear_validation(domain); }
    } clear{*resolver_, domain};

    // The empty JSON object tells the server to start validating; an empty payload would merely
    // read the challenge.
    auto started = co_await session.post("challenge", key, kid, challenge_url, "{}");
    if (!started) co_return order_failure(started.error());
    std::chrono::seconds delay = poll_delay(*started);
    for (int poll = 0;; ++poll) {
      // Checked before the sleep, so exactly kAcmeMaxPolls polls are made before giving up.
      if (poll == kAcmeMaxPolls) co_return order_failure(Error("authorization for " + domain + " still pending"));
      co_await sleep_for(delay);
      auto state = co_await session.post("authorization", key, kid, authz_url, "");
      if (!state) co_return order_failure(state.error());
      auto polled = read_acme_authorization(state->body);
      if (!polled) co_return order_failure(polled.error().context("authorization"));
      const std::string& status = polled->status;
      if (status == "valid") break;
      // These two states mean that the server is still working. Any other, such as "invalid", is
      // final and ends the attempt.
      if (status != "pending" && status != "processing") {
        co_return order_failure(Error("authorization for " + domain + " is " + acme_one_line(status) + ": " +
                                      ended_because(polled->challenge_error)));
      }
      delay = poll_delay(*state);
    }
  }

  // Finalize with a new certificate key, then wait for the certificate.
  CertificateRequest request = make_certificate_request(config_.domains);
  json::Writer finalize_payload;
  finalize_payload.begin_object();
  finalize_payload.key("csr");
  // ACME takes the DER request as base64url text, not as PEM.
  finalize_payload.string(base64url(request.csr_der));
  finalize_payload.end_object();
  auto finalized = co_await session.post("finalize", key, kid, finalize_url, std::move(finalize_payload).take());
  if (!finalized) co_return order_failure(finalized.error());
  // The answer to finalize is itself an order document, so the loop judges it first and polls only
  // if it is not final.
  AcmeHttpResponse current = std::move(*finalized);
  std::string certificate_url;
  for (int poll = 0;; ++poll) {
    auto polled = read_acme_order(current.body);
    if (!polled) co_return order_failure(polled.error().context("order"));
    const std::string status = polled->status;
    if (status == "valid") {
      certificate_url = std::move(polled->certificate);
      break;
    }
    if (status != "processing" && status != "ready" && status != "pending") {
      co_return order_failure(Error("order is " + acme_one_line(status) + ": " + ended_because(polled->error)));
    }
    // The finalize answer is examined at poll 0, so up to kAcmeMaxPolls further requests follow
    // it.
    if (poll == kAcmeMaxPolls) co_return order_failure(Error("order still " + status));
    co_await sleep_for(poll_delay(current));
    auto again = co_await session.post("order", key, kid, order_url, "");
    if (!again) co_return order_failure(again.error());
    current = std::move(*again);
  }
  if (certificate_url.empty()) co_return order_failure(Error("valid order without a certificate URL"));
  auto chain = co_await session.post("certificate", key, kid, certificate_url, "");
  if (!chain) co_return order_failure(chain.error());

  // Puts the key and the downloaded chain into the form that load_cached_cert reads back, so the
  // text checked here is the text that gets stored.
  std::string pem = request.key_pem;
  pem += chain->body;
  auto bundle = parse_cert_bundle(pem);
  // Parsing also proves that the chain's leaf belongs to the new key. On failure the cache file
  // and the deployed certificate stay untouched.
  if (!bundle) co_return Out("new cert parse: " + error_text(bundle.error()));
  // Storing records the new expiry first, so the deployment's expiry check already sees it.
  auto stored = co_await cache_->store_cert(config_.domains, config_.directory_url, as_bytes(pem));
  // Done whether or not storing worked: the certificate is usable from memory, and a store error
  // is only reported.
  resolver_->deploy(bundle->key);
  not_before_ = bundle->not_before;
  not_after_ = bundle->not_after;
  // Queued before the store result, so the reader learns of the deployment first.
  pending_.push_back({AcmeEvent::Kind::DeployedNewCert, {}});
  pending_.push_back(stored ? AcmeEvent{AcmeEvent::Kind::CertCacheStore, {}}
                            : AcmeEvent{AcmeEvent::Kind::Error, "cert cache store: " + error_text(stored.error())});
  co_return Out();
}

}  // namespace morvi::acme
