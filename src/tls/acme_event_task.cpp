/*
 * Turns the ACME client's events into log lines, expiry checks and pauses. One coroutine takes an
 * event from the shared state, passes it to the event log and sleeps for the time that returns
 * before asking for the next. The event log remembers between events whether a certificate has
 * been deployed and whether a rate limit was already reported, which decides the wording and level
 * of later messages. Successful events give a zero pause, while errors give the configured one.
 */
#include "tls/acme_event_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <exception>

#include "base/log.hpp"
#include "base/task_failure.hpp"
#include "tls/cert_expiry.hpp"

namespace morvi::tls {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kRetryAfterMaxBytes = 64;
constexpr std::size_t kWarnMessageMaxChars = 400;
constexpr std::string_view kRateLimitDocs = "https://letsencrypt.org/docs/rate-limits/";

// The first `max_chars` UTF-8 characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  // Characters are counted by their first byte, since continuation bytes have 10 as their top
  // bits. The cut comes where the character after the last allowed one begins, so none is split.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace

bool is_acme_rate_limit(std::string_view msg) {
  return msg.find("urn:ietf:params:acme:error:rateLimited") != std::string_view::npos ||
         msg.find("rateLimited") != std::string_view::npos || msg.find("status: 429") != std::string_view::npos;
}

std::optional<std::string> acme_retry_after(std::string_view msg) {
  constexpr std::string_view kMarker = "retry after ";
  const std::size_t at = msg.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = msg.substr(at + kMarker.size());
  static constexpr std::array<std::string_view, 5> kTerminators = {": see", "\\\"", "\"", "\\n", ","};
  std::size_t cut = rest.size();
  // An absent terminator gives npos, the largest size_t, so min keeps the earliest match or the
  // full length. With "retry after 10:00 UTC: see docs" the cut leaves "10:00 UTC", because a
  // colon alone does not end the value.
  for (auto t : kTerminators) cut = std::min(cut, rest.find(t));
  rest = rest.substr(0, cut);
  if (rest.size() > kRetryAfterMaxBytes) {
    // The cap counts bytes, so it can land inside a character. While the first dropped byte is a
    // continuation byte, end moves back, leaving at most 64 bytes of whole characters.
    std::size_t end = kRetryAfterMaxBytes;
    while (end > 0 && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) --end;
    rest = rest.substr(0, end);
  }
  rest = trim(rest);
  // A marker followed by nothing but whitespace counts as no retry time, so the warning leaves out
  // its bracketed part.
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::chrono::seconds AcmeEventLog::handle(const AcmeEvent& event) {
  switch (event.kind) {
    case AcmeEvent::Kind::DeployedCachedCert:
      had_cert_ = true;
      MORVI_LOG_INFO(log_target::kTls, "ACME: cached certificate loaded; TLS is ready");
      // The check comes after a deployment event and reads the stored notAfter, so a cached
      // certificate close to its end is reported at once. A null expiry handle turns the check
      // off.
      if (expiry_) check_cert_expiry(*expiry_);
      return std::chrono::seconds(0);
    case AcmeEvent::Kind::DeployedNewCert:
      // Only a newly deployed certificate ends the quiet period in this function. Other errors and
      // a cached load leave the flag set, so a later rate limit stays at debug.
      rate_limited_ = false;
      // With had_cert_ false at the start, the first new certificate is logged as issued and the
      // next one as renewed.
      if (had_cert_) {
        MORVI_LOG_INFO(log_target::kTls, "ACME: certificate renewed and deployed (no restart needed)");
      } else {
        had_cert_ = true;
        MORVI_LOG_INFO(log_target::kTls, "ACME: certificate issued and deployed; TLS is ready");
      }
      if (expiry_) check_cert_expiry(*expiry_);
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
  // Rate limits are tested first, so such an error gets neither the general failure warning nor
  // the cache hints below.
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
                   first_chars(msg, kWarnMessageMaxChars));
    // The search covers the full message, not the excerpt just logged, so a hint still appears
    // when its phrase lies beyond character 400.
    if (msg.find("invalid key pair") != std::string::npos) {
      MORVI_LOG_WARN(log_target::kTls, "ACME: {}",
                     "the cached ACME account key looks corrupt. Stop the server, delete account-*.der in cache_dir "
                     "and start again; a new account is registered automatically.");
    } else if (msg.find("cached cert parse") != std::string::npos) {
      MORVI_LOG_WARN(log_target::kTls, "ACME: {}",
                     "the cached certificate looks corrupt. Stop the server, delete cert-*.pem in cache_dir and start "
                     "again; a new certificate is ordered (mind production rate limits).");
    }
  }
  // Both error branches end here, so a rate limit logged only at debug still causes the pause.
  return not_before_;
}

namespace {

// The parameters are held in the coroutine frame, which keeps the state and the event log's memory
// alive across every suspension.
asio::awaitable<void> acme_event_task(std::shared_ptr<AcmeState> state, AcmeEventLog log) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const AcmeEvent event = co_await state->next_event();
    const std::chrono::seconds pause = log.handle(event);
    // A zero pause goes straight back to the next event without touching the timer.
    if (pause.count() > 0) {
      timer.expires_after(pause);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // as_tuple delivers cancellation as a value instead of an exception, so an aborted wait ends
      // the task normally.
      if (ec == asio::error::operation_aborted) co_return;
    }
  }
}

}  // namespace

void spawn_acme_task(const asio::any_io_executor& executor, std::shared_ptr<AcmeState> state, bool had_cert,
                     std::chrono::seconds not_before, std::shared_ptr<const CertExpiry> expiry) {
  // Renewal stops with this task, so its end must reach the operator.
  asio::co_spawn(executor, acme_event_task(std::move(state), AcmeEventLog(had_cert, not_before, std::move(expiry))),
                 [](std::exception_ptr failure) { log_task_failure(log_target::kTls, "ACME certificate task", failure); });
}

}  // namespace morvi::tls
