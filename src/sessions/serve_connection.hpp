#pragma once
// The life of one client connection after transport set-up: read the HTTP request head
// (at most 5 s and 8192 bytes), answer anything but the secret WebSocket upgrade with the
// decoy (or the 404 page when the decoy is off), or run the WebSocket session: upgrade
// within 10 s, registration, writer and keepalive tasks, read loop, close path.
//
// Spawn it on a strand made for the connection (the stream's executor): the session, its
// writer and its keepalive task all run there. Returns an error only when writing the
// decoy/404 answer fails or the WebSocket handshake fails; every client misbehaviour ends
// with success.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/connection_limiter.hpp"
#include "base/result.hpp"
#include "base/tcp_endpoint.hpp"
#include "decoy/decoy_settings.hpp"
#include "sessions/byte_stream.hpp"
#include "sessions/client_handle.hpp"
#include "sessions/session_context.hpp"

namespace morvi::sessions {

boost::asio::awaitable<Status> serve_connection(std::shared_ptr<ByteStream> stream, TcpEndpoint peer,
                                                std::optional<IpAddress> client_address, ConnectionBinding binding,
                                                std::shared_ptr<app::ConnectionLimiter> limiter,
                                                SessionContext context, decoy::DecoySettings decoy);

// The plaintext form: wraps an accepted TCP socket (whose executor should be the
// connection's strand).
std::shared_ptr<ByteStream> make_tcp_byte_stream(boost::asio::ip::tcp::socket socket);

}  // namespace morvi::sessions
