#pragma once
// TLS set-up at start-up: decides the certificate mode, builds the server configuration,
// starts the certificate tasks and hands the accept tasks a TlsAcceptorSetup.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "base/result.hpp"
#include "config/server_config.hpp"
#include "tls/tls_acceptor_setup.hpp"

namespace morvi::tls {

// Null in plaintext mode.
using TlsAcceptorHandle = std::shared_ptr<const TlsAcceptorSetup>;

// Resumption tickets are issued without a [server.tls] table or with its session_tickets
// true (the default).
bool session_tickets_enabled(const config::ServerConfig& config);

// Called once, before the client port is bound, on the runtime that is to run the
// certificate tasks. Results:
//   --no-tls: a null handle; only the SIGHUP task (which logs that there is nothing to reload).
//   static certificate: the setup; the expiry and SIGHUP reload tasks run; INFO "TLS 1.3
//     enabled with static certificate (SIGHUP reloads it); resumption tickets on|off".
// Failures end start-up: validate_tls_settings' own text, "cannot create the TLS
// ticketer: {}", load_static_certificate's errors, "failed to configure TLS 1.3", and for
// ACME mode (not part of this build yet) a message saying so.
// `config` is read before the first suspension only.
boost::asio::awaitable<Result<TlsAcceptorHandle>> setup_tls(const config::ServerConfig& config);

}  // namespace morvi::tls
