#pragma once
// The server side of one client TLS connection: the stream type, its creation from an
// accepted socket, and the handshake under a time limit. Heavy (Asio SSL): include it only
// in the few files that drive a TLS stream; the accept task uses tls_connection.hpp.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "tls/tls_connection.hpp"
#include "tls/tls_server_config.hpp"

namespace morvi::tls {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Wraps `socket` in a server-side TLS stream of `config`. Fails only when OpenSSL cannot
// make a connection object (out of memory).
Result<TlsStream> make_tls_stream(boost::asio::ip::tcp::socket socket, const TlsServerConfig& config);

// Runs the server handshake, ClientHello included, within `limit`. Failures:
// "TLS handshake not completed within {N}s" when the limit passes first, or the TLS or I/O
// error itself. On success logs DEBUG (target morvi_server::tls) the version, suite and
// negotiated group.
boost::asio::awaitable<Result<TlsAccepted>> tls_handshake(TlsStream& stream, std::chrono::seconds limit);

// The ConnectionBinding of an established stream (export_connection_binding).
Result<ByteArray<32>> connection_binding(TlsStream& stream);

}  // namespace morvi::tls
