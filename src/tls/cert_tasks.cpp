/*
 * Runs two independent coroutines, one checking certificate expiry on a timer and one reloading
 * the static certificate on SIGHUP. Each owns what it waits on and holds shared handles to what it
 * uses. An aborted wait ends either loop.
 */
#include "tls/cert_tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

#include "base/log.hpp"
#include "tls/cert_expiry.hpp"
#include "tls/static_certificate.hpp"

namespace morvi::tls {
namespace {

namespace asio = boost::asio;
// Wait errors come back as values, so the loops can tell cancellation from other failures without
// catching exceptions.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> expiry_check_task(std::shared_ptr<const CertExpiry> expiry) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // An interval, not a sleep after each run: ticks stay on the 6-hour grid.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    check_cert_expiry(*expiry);
    next += kCertExpiryCheckInterval;
    // The deadline is absolute: a check that takes 2 s does not move the next tick.
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec == asio::error::operation_aborted) co_return;  // the runtime is shutting down
  }
}

asio::awaitable<void> sighup_reload_task(std::unique_ptr<asio::signal_set> signals,
                                         std::shared_ptr<StaticCertResolver> resolver) {
  for (;;) {
    auto [ec, signal_number] = co_await signals->async_wait(kAwait);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    // The signal is consumed even without a resolver, because SIGHUP's default action would
    // terminate the process.
    if (!resolver) {
      MORVI_LOG_INFO(log_target::kTls, "SIGHUP: nothing to reload (no static certificate in use)");
      continue;
    }
    resolver->reload();
  }
}

}  // namespace

void spawn_expiry_task(const asio::any_io_executor& executor, std::shared_ptr<const CertExpiry> expiry) {
  asio::co_spawn(executor, expiry_check_task(std::move(expiry)), asio::detached);
}

void install_sighup_reload(const asio::any_io_executor& executor, std::shared_ptr<StaticCertResolver> resolver) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  boost::system::error_code ec;
  // Registration comes before the spawn, so a signal arriving before the coroutine's first wait is
  // queued by the set.
  signals->add(SIGHUP, ec);
  if (ec) {
    MORVI_LOG_WARN(log_target::kTls, "cannot install SIGHUP handler; certificate reload needs a restart: {}",
                   ec.message());
    return;
  }
  asio::co_spawn(executor, sighup_reload_task(std::move(signals), std::move(resolver)), asio::detached);
}

}  // namespace morvi::tls
