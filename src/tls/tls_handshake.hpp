#pragma once
// The server TLS handshake of an accepted connection under one time limit: the transport
// steps the handshake and the channel awaits the socket readiness each step asks for.
// Light header: the accept task and the connection engine include it.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace morvi::net {
class SocketChannel;
}

namespace morvi::tls {

class TlsTransport;

enum class TlsAccepted {
  Established,             // a normal session: export the binding and serve it
  AcmeValidationAnswered,  // an "acme-tls/1" validation handshake: end the connection
};

// Runs `transport`'s server handshake, ClientHello included, over `channel`'s socket within
// `limit` (one timer for the whole handshake). Failures: "TLS handshake not completed within
// {N}s" when the limit passes first, "connection closed during the TLS handshake" when the
// peer closes, or the TLS or socket error's text. On success logs DEBUG (morvi_server::tls)
// "TLS handshake completed: {version} {suite}, group {group}".
boost::asio::awaitable<Result<TlsAccepted>> tls_handshake(net::SocketChannel& channel, TlsTransport& transport,
                                                          std::chrono::seconds limit);

}  // namespace morvi::tls
