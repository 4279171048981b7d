#pragma once
// One accepted client connection's TLS side, seen by the session as a plain ByteStream.
// This header stays light (no Asio SSL, no OpenSSL): the accept task includes it; the
// implementation lives with the TLS stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "sessions/byte_stream.hpp"

namespace morvi::tls {

class TlsServerConfig;

enum class TlsAccepted {
  Established,             // a normal session: export the binding and serve it
  AcmeValidationAnswered,  // an "acme-tls/1" validation handshake: end the connection
};

class TlsConnection : public sessions::ByteStream {
 public:
  // Runs the server handshake, ClientHello included, within `limit`. Failures:
  // "TLS handshake not completed within {N}s" when the limit passes first, or the TLS or
  // I/O error itself. On success logs DEBUG (morvi_server::tls) version, suite and group.
  virtual boost::asio::awaitable<Result<TlsAccepted>> handshake(std::chrono::seconds limit) = 0;

  // The ConnectionBinding of the established session: 32 bytes exported with the label
  // "EXPORTER-morvi-conn-auth-v1" and an empty context. Fails with tls_exporter_error.
  virtual Result<ByteArray<32>> connection_binding() = 0;
};

// Wraps an accepted socket (whose executor should be the connection's strand) in a server
// TLS connection of `config`, which it keeps alive. Fails only when OpenSSL cannot make a
// connection object (out of memory).
Result<std::shared_ptr<TlsConnection>> make_tls_connection(boost::asio::ip::tcp::socket socket,
                                                           std::shared_ptr<const TlsServerConfig> config);

}  // namespace morvi::tls
