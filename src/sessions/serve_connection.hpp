#pragma once
// The session entry point: the life of one client connection after the accept task has set
// up the transport (PROXY header read, TLS handshake done, binding derived). It sniffs the
// request head, answers the decoy or upgrades to the WebSocket session, and returns when
// the connection is over.
//
// Result: success for every ending but a failed decoy/404 write or a failed WebSocket
// handshake, whose error the accept task logs at DEBUG. A panic inside propagates to the
// accept task, which contains it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>

#include "base/blake3_hash.hpp"
#include "base/result.hpp"
#include "base/tcp_endpoint.hpp"
#include "decoy/decoy_settings.hpp"
#include "state/server_state.hpp"

namespace morvi::sessions {

// What the accept task hands to the session besides the stream.
struct ConnectionInputs {
  TcpEndpoint peer;                            // the socket peer
  std::optional<IpAddress> client_address;     // PROXY client address; present iff proxy_protocol is on
  state::ConnectionBinding binding{};
  Blake3Key limiter_key{};                     // the connection limiter's key, for the SourceKey
  state::ServerState state;
  decoy::DecoySettings decoy;
};

// Plain form (--no-tls): the accepted TCP stream.
boost::asio::awaitable<Status> serve_connection(boost::asio::ip::tcp::socket stream, ConnectionInputs inputs);

}  // namespace morvi::sessions
