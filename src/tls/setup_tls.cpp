/*
 * Runs TLS start-up as one coroutine that returns at the first failure. It validates the settings
 * and settles the mode; for a static certificate it then installs the hybrid provider, makes the
 * ticket keys, loads the certificate, starts the tasks and builds the server configuration. The
 * resolver is shared by the SIGHUP task and the server configuration, and the expiry value by the
 * resolver and the expiry task, so a reload reaches both.
 */
#include "tls/setup_tls.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "base/log.hpp"
#include "config/tls_mode.hpp"
#include "tls/cert_expiry.hpp"
#include "tls/cert_tasks.hpp"
#include "tls/static_certificate.hpp"
#include "tls/ticket_keys.hpp"
#include "tls/tls_server_config.hpp"
#include "tls/x25519_mlkem768.hpp"

namespace morvi::tls {

bool session_tickets_enabled(const config::ServerConfig& config) {
  return !config.tls.has_value() || config.tls->session_tickets;
}

boost::asio::awaitable<Result<TlsAcceptorHandle>> setup_tls(const config::ServerConfig& config) {
  using Out = Result<TlsAcceptorHandle>;
  const auto executor = co_await boost::asio::this_coro::executor;
  const std::chrono::seconds handshake_timeout(config.tls_handshake_timeout_secs);

  auto mode = config::validate_tls_settings(config);
  if (!mode) co_return Out(fail(std::move(mode).error()));

  if (std::holds_alternative<config::TlsMode::NoTls>(mode->value)) {
    // The default action of SIGHUP ends a process, so the task is started in plaintext mode too,
    // with no resolver.
    install_sighup_reload(executor, nullptr);
    co_return Out(TlsAcceptorHandle());
  }
  if (std::holds_alternative<config::TlsMode::Acme>(mode->value)) {
    co_return Out(fail(Error(
        "ACME certificates are not available in this build; use [server.tls] cert_path and key_path")));
  }
  // The other two modes have returned above; std::get would throw for a mode added later without a
  // branch of its own.
  const auto& paths = std::get<config::TlsMode::Static>(mode->value);

  // The hybrid group must be known before the first SSL_CTX exists.
  if (auto installed = install_x25519_mlkem768_provider(); !installed) {
    co_return Out(fail(std::move(installed).error().context("failed to configure TLS 1.3")));
  }

  const bool tickets = session_tickets_enabled(config);
  // Stays null when tickets are off, and is handed to build_tls_server_config like that.
  std::shared_ptr<TicketKeys> ticketer;
  if (tickets) {
    auto made = TicketKeys::create();
    if (!made) co_return Out(fail(std::move(made).error()));
    ticketer = std::move(*made);
  }

  auto expiry = std::make_shared<CertExpiry>();
  auto loaded = load_static_certificate(paths.cert_path, paths.key_path);
  if (!loaded) co_return Out(fail(std::move(loaded).error()));
  // This must come before the resolver takes over the loaded certificate by move. If no end date
  // can be read, the expiry value keeps its initial state and start-up goes on.
  if (auto not_after = certified_key_not_after(**loaded)) expiry->store(*not_after);
  auto resolver = std::make_shared<StaticCertResolver>(paths.cert_path, paths.key_path, std::move(*loaded), expiry);
  spawn_expiry_task(executor, expiry);
  install_sighup_reload(executor, resolver);

  auto server_config = build_tls_server_config(resolver, std::move(ticketer));
  if (!server_config) co_return Out(fail(std::move(server_config).error()));

  MORVI_LOG_INFO(log_target::kTls, "TLS 1.3 enabled with static certificate (SIGHUP reloads it); resumption tickets {}",
                 tickets ? "on" : "off");
  co_return Out(TlsAcceptorHandle(
      std::make_shared<const TlsAcceptorSetup>(TlsAcceptorSetup{std::move(*server_config), nullptr, handshake_timeout})));
}

}  // namespace morvi::tls
