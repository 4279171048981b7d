#pragma once
// Test helper: the server side of a TLS test over real sockets, a server configuration
// with a fresh certificate and the hybrid group, and an acceptor listening on loopback.

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <memory>

#include "kem/x25519_mlkem768.hpp"
#include "tests/tls/fixed_resolver.hpp"
#include "tls/tls_server_config.hpp"

namespace morvi::tls::testing {

// Sets `config` (tickets off) and starts `acceptor` listening on an ephemeral loopback port.
// Call it through ASSERT_NO_FATAL_FAILURE: it stops the test on failure.
inline void start_loopback_tls_server(boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<TlsServerConfig>& config) {
  using tcp = boost::asio::ip::tcp;
  ASSERT_TRUE(kem::install_x25519_mlkem768_provider());
  auto made = build_tls_server_config(std::make_shared<FixedResolver>(), nullptr);
  ASSERT_TRUE(made);
  config = *made;
  acceptor.open(tcp::v4());
  acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  acceptor.listen();
}

}  // namespace morvi::tls::testing
