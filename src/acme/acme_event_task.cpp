/*
 * Runs the loop that keeps certificates coming: take the next event from AcmeState, let
 * AcmeEventLog log it, sleep for the pause it returns, repeat. The log object moves into the
 * coroutine and remembers between events whether a certificate was deployed and whether rate
 * limiting was already reported. These two flags choose the wording and level of later messages.
 * The loop is the single poller that next_event() requires, so one AcmeState must not be given to
 * two tasks.
 */
#include "acme/acme_event_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "base/log.hpp"
#include "base/task_failure.hpp"
#include "tls/cert_expiry.hpp"

namespace morvi::acme {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kRateLimitDocs = "https://letsencrypt.org/docs/rate-limits/";

}  // namespace

std::chrono::seconds AcmeEventLog::handle(const AcmeEvent& event) {
  switch (event.kind) {
    case AcmeEvent::Kind::DeployedCachedCert:
      had_cert_ = true;
      MORVI_LOG_INFO(log_target::kTls, "ACME: cached certificate loaded; TLS is ready");
      // The expiry check is optional: a null expiry_ skips it.
      if (expiry_) tls::check_cert_expiry(*expiry_);
      return std::chrono::seconds(0);
    case AcmeEvent::Kind::DeployedNewCert:
      // Only a newly issued certificate ends the quiet period. Loading a cached one says nothing
      // about the server's limits, and an unrelated error in between does not reset the flag
      // either.
      rate_limited_ = false;
      // The flag must be read before it is set, or a first issuance would be logged as a renewal.
      if (had_cert_) {
        MORVI_LOG_INFO(log_target::kTls, "ACME: certificate renewed and deployed (no restart needed)");
      } else {
        had_cert_ = true;
        MORVI_LOG_INFO(log_target::kTls, "ACME: certificate issued and deployed; TLS is ready");
      }
      if (expiry_) tls::check_cert_expiry(*expiry_);
      return std::chrono::seconds(0);
    case AcmeEvent::Kind::CertCacheStore:
      MORVI_LOG_DEBUG(log_target::kTls, "ACME: certificate written to cache");
      return std::chrono::seconds(0);
    case AcmeEvent::Kind::AccountCacheStore:
      MORVI_LOG_DEBUG(log_target::kTls, "ACME: account key written to cache");
      return std::chrono::seconds(0);
    case AcmeEvent::Kind::Error:
      break;
  }
  const std::string& msg = event.error;
  // Rate limiting is tested first, so such a failure gets neither the general warning nor a hint
  // about corrupt files.
  if (is_acme_rate_limit(msg)) {
    if (rate_limited_) {
      MORVI_LOG_DEBUG(log_target::kTls, "ACME: still rate-limited");
    } else {
      rate_limited_ = true;
      const auto retry = acme_retry_after(msg);
      MORVI_LOG_WARN(log_target::kTls,
                     "ACME: rate-limited by Let's Encrypt{}. Retrying automatically with backoff; further rate-limit "
                     "errors are logged at debug. See {}",
                     retry ? " (retry after " + *retry + ")" : std::string(), kRateLimitDocs);
    }
  } else {
    MORVI_LOG_WARN(log_target::kTls, "ACME: certificate {} failed, will retry with backoff{}: {}",
                   had_cert_ ? "renewal" : "issuance",
                   not_before_.count() != 0 ? " (not before " + std::to_string(not_before_.count()) + " s)"
                                            : std::string(),
                   acme_warn_excerpt(msg));
    // The exact file: a wildcard would also match the files of other domain lists,
    // contacts or directories kept in the same cache.
    if (msg.find("invalid key pair") != std::string::npos) {
      // The hints are chosen by searching the event's text, so the phrases matched here must stay
      // in step with the code that words those errors.
      MORVI_LOG_WARN(log_target::kTls,
                     "ACME: the cached ACME account key looks corrupt. Stop the server, delete {} and start again; a "
                     "new account is registered automatically.",
                     hints_.account_file);
    } else if (msg.find("cached cert parse") != std::string::npos) {
      MORVI_LOG_WARN(log_target::kTls,
                     "ACME: the cached certificate looks corrupt. Stop the server, delete {} and start again; a new "
                     "certificate is ordered{}.",
                     hints_.cert_file, hints_.lets_encrypt_production ? " (mind production rate limits)" : "");
    }
  }
  // Rate-limited failures pause as well, even those logged only at debug.
  return not_before_;
}

namespace {

// The parameters are taken by value so that they live in the coroutine frame for as long as the
// loop runs.
asio::awaitable<void> acme_event_task(std::shared_ptr<AcmeState> state, AcmeEventLog log) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const AcmeEvent event = co_await state->next_event();
    const std::chrono::seconds pause = log.handle(event);
    // Without a pause the next event is taken at once, so the cache-write events after a
    // deployment are not held up.
    if (pause.count() > 0) {
      timer.expires_after(pause);
      // as_tuple delivers a cancelled wait as an error code instead of an exception, so cancelling
      // the timer ends the task quietly.
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
    }
  }
}

}  // namespace

void spawn_acme_task(const asio::any_io_executor& executor, std::shared_ptr<AcmeState> state,
                     std::chrono::seconds not_before, std::shared_ptr<const tls::CertExpiry> expiry,
                     AcmeCacheHints hints) {
  // Renewal stops with this task, so its end must reach the operator.
  asio::co_spawn(executor,
                 acme_event_task(std::move(state), AcmeEventLog(not_before, std::move(expiry), std::move(hints))),
                 [](std::exception_ptr failure) { log_task_failure(log_target::kTls, "ACME certificate task", failure); });
}

}  // namespace morvi::acme
