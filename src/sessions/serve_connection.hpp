#pragma once
// The life of one client connection after transport set-up: read the HTTP request head
// (at most 5 s and 8192 bytes), answer anything but the secret WebSocket upgrade with the
// decoy (or the 404 page when the decoy is off), or upgrade within 10 s and register the
// client, whose established connection then runs on its own (connection_engine.hpp) until
// its close path: this coroutine returns at registration.
//
// `peer` is the socket's peer; `client`, present exactly with proxy_protocol on, the client
// the PROXY header named (address and port), or the peer itself when it named none. The
// client's address is the connection's traffic source; log lines show both.
//
// Run it on the event loop that owns the socket: the established connection stays there.
// `admission` (the admission permit) is kept until the connection ends. Returns an error
// only when writing the decoy/404 answer fails or the WebSocket handshake fails; every
// client misbehaviour ends with success.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "base/tcp_endpoint.hpp"
#include "decoy/decoy_settings.hpp"
#include "net/connection_limiter.hpp"
#include "net/socket_channel.hpp"
#include "sessions/client_handle.hpp"
#include "sessions/session_context.hpp"

namespace morvi::sessions {

boost::asio::awaitable<Status> serve_connection(std::shared_ptr<net::SocketChannel> channel, TcpEndpoint peer,
                                                std::optional<TcpEndpoint> client, ConnectionBinding binding,
                                                std::shared_ptr<net::ConnectionLimiter> limiter,
                                                std::shared_ptr<const SessionContext> context,
                                                decoy::DecoySettings decoy, std::shared_ptr<void> admission = nullptr);

}  // namespace morvi::sessions
