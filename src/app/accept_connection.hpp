#pragma once
// The task of one admitted connection: it holds the connection's permit for its whole life,
// reads the PROXY v2 header when proxy_protocol is on, runs the TLS handshake within
// tls_handshake_timeout_secs and exports the ConnectionBinding (or, with --no-tls, takes the
// plaintext binding) and hands the stream to the session (sessions::serve_connection). Every failure stays inside:
// errors are logged at DEBUG, a panic is logged by location only, counted as "task_panic",
// and closes just this connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

#include "app/setup_tls.hpp"
#include "base/paced_count.hpp"
#include "base/tcp_endpoint.hpp"
#include "decoy/decoy_settings.hpp"
#include "net/connection_limiter.hpp"
#include "sessions/session_context.hpp"
#include "state/server_state.hpp"

namespace morvi::app {

inline constexpr std::string_view kTaskPanicLabel = "task_panic";
// A front end that sends no PROXY v2 header fails every connection at DEBUG only: such
// refusals are also logged at WARN, at most once per this interval, with their count.
inline constexpr std::chrono::seconds kProxyRefusalWarningInterval{60};

struct AcceptedConnection {
  boost::asio::ip::tcp::socket stream;
  TcpEndpoint peer;
  state::ServerState state;
  std::shared_ptr<const sessions::SessionContext> session;
  decoy::DecoySettings decoy;
  TlsAcceptorHandle tls;  // null with --no-tls
  net::ConnectionPermit permit;
  std::shared_ptr<net::ConnectionLimiter> limiter;
  bool proxy_protocol = false;
  // Shared by every connection: the refused PROXY headers not yet warned about.
  std::shared_ptr<PacedCount> proxy_refusals;
};

// What every connection's session shares: the configuration, the session tables, the timings,
// the signaling and circuit handlers, the blocking pool and the panic report. Built once.
std::shared_ptr<const sessions::SessionContext> session_context_for(const state::ServerState& state);

// Spawned detached by the accept loop; never awaited.
boost::asio::awaitable<void> accept_connection(AcceptedConnection connection);

}  // namespace morvi::app
