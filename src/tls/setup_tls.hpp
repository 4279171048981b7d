#pragma once
// TLS set-up of the client port, run by start-up before the port is bound so a certificate
// problem never leaves a bound port behind.
//
//   setup_tls(config): nothing with --no-tls; otherwise the shared TlsAcceptorSetup each
//   accept task holds a copy of (TLS server configuration, optional ACME challenge
//   configuration, handshake timeout), or the error that ends start-up.
//
// TlsAcceptorSetup is defined by the TLS layer; this header only names it so that the
// start-up and the accept loop can pass it along without including TLS library headers.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "base/result.hpp"
#include "config/server_config.hpp"

namespace morvi::tls {

struct TlsAcceptorSetup;

// Null in plaintext mode.
using TlsAcceptorHandle = std::shared_ptr<const TlsAcceptorSetup>;

boost::asio::awaitable<Result<TlsAcceptorHandle>> setup_tls(const config::ServerConfig& config);

}  // namespace morvi::tls
