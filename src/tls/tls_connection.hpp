#pragma once
// One accepted client connection's TLS side, seen by the session as a plain ByteStream: a
// socket channel over the connection's TlsTransport. This header stays light (no OpenSSL):
// the accept task includes it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <utility>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "net/byte_stream.hpp"
#include "net/transport.hpp"
#include "tls/tls_handshake.hpp"

namespace morvi::net {
class SocketChannel;
}

namespace morvi::tls {

class TlsServerConfig;

class TlsConnection : public net::ByteStream {
 public:
  // Runs the server handshake, ClientHello included, within `limit`. Failures:
  // "TLS handshake not completed within {N}s" when the limit passes first, "connection
  // closed during the TLS handshake", or the TLS or I/O error itself. On success logs DEBUG
  // (morvi_server::tls) version, suite and group.
  virtual boost::asio::awaitable<Result<TlsAccepted>> handshake(std::chrono::seconds limit) = 0;

  // The ConnectionBinding of the established session: 32 bytes exported with the label
  // "EXPORTER-morvi-conn-auth-v1" and an empty context. Fails with tls_exporter_error.
  virtual Result<ByteArray<32>> connection_binding() = 0;

  // The socket and the TLS transport the ByteStream calls go through.
  virtual net::SocketChannel& channel() = 0;

  // Hands the socket and the TLS transport (a TlsTransport, which keeps the configuration
  // alive) over, for an event loop that drives them itself after the handshake. The
  // connection is empty afterwards: reads and writes fail with bad_descriptor, the binding
  // with tls_exporter_error.
  virtual std::pair<boost::asio::ip::tcp::socket, std::unique_ptr<net::Transport>> release() = 0;
};

// Wraps an accepted socket (whose executor should be the connection's strand) in a server
// TLS connection of `config`, which its transport keeps alive. Fails only when OpenSSL
// cannot make a connection object (out of memory).
Result<std::shared_ptr<TlsConnection>> make_tls_connection(boost::asio::ip::tcp::socket socket,
                                                           std::shared_ptr<const TlsServerConfig> config);

}  // namespace morvi::tls
