#include "app/accept_connection.hpp"

#include <exception>

#include "app/error_report.hpp"
#include "app/panic_hook.hpp"
#include "app/read_proxy_header.hpp"
#include "base/log.hpp"
#include "circuits/circuit_hooks.hpp"
#include "metrics/metrics.hpp"
#include "sessions/log_tags.hpp"
#include "sessions/serve_connection.hpp"
#include "signaling/server_signaling.hpp"
#include "signaling/session_hooks.hpp"
#include "tls/tls_connection.hpp"

namespace morvi::app {

namespace {

// The signaling handlers with teardown and salvage, and the circuit layer's relay and control
// handlers with its share of the teardown.
sessions::SessionHandlers session_handlers(const state::ServerState& state) {
  std::shared_ptr<signaling::SignalingContext> signaling_ctx = signaling::signaling_context_for(state);
  std::shared_ptr<circuits::CircuitContext> circuit_ctx = circuits::circuit_context_for(state);
  signaling_ctx->teardown_hooks = circuits::circuit_teardown_hooks(circuit_ctx);
  sessions::SessionHandlers handlers = signaling::signaling_session_handlers(std::move(signaling_ctx));
  circuits::add_circuit_handlers(handlers, std::move(circuit_ctx));
  return handlers;
}

// A panic inside one connection closes only that connection.
void report_connection_panic(const std::exception_ptr& panicked) {
  log_panic_location(panic_location(panicked));
  metrics::record_rejection(kTaskPanicLabel);
  MORVI_LOG_ERROR(log_target::kServer, "A connection task panicked; that connection was closed");
}

}  // namespace

std::shared_ptr<const sessions::SessionContext> session_context_for(const state::ServerState& state) {
  return std::make_shared<const sessions::SessionContext>(sessions::SessionContext{
      .config = state.config,
      .tables = state.sessions,
      .timings =
          sessions::SessionTimings{
              .writer_timeout = state.writer_timeout,
              .keepalive_timeout = state.keepalive_timeout,
              .keepalive_interval = state.keepalive_interval,
          },
      .handlers = session_handlers(state),
      .blocking_pool = state.blocking_pool,
      .report_panic = report_connection_panic,
  });
}

namespace {

// The permit goes with an established connection, which outlives this task.
std::shared_ptr<void> take_admission(AcceptedConnection& connection) {
  return std::make_shared<net::ConnectionPermit>(std::move(connection.permit));
}

// A header that arrived and is not a PROXY v2 one means a front end that does not send it (or
// sends another version): the operator must hear of it. A connection that ended or stalled
// before its header (a client gone, a front end's bare TCP health check) says nothing of
// the front end.
bool front_end_sent_no_header(ProxyHeaderError error) {
  return error != ProxyHeaderError::Truncated && error != ProxyHeaderError::Timeout &&
         error != ProxyHeaderError::ReadError;
}

void warn_of_refused_header(PacedCount& refusals, ProxyHeaderError error) {
  if (!front_end_sent_no_header(error)) return;
  const auto count = refusals.note(PacedCount::Clock::now());
  if (!count) return;
  MORVI_LOG_WARN(log_target::kServer,
                 "Refused {} {} without a PROXY protocol v2 header (latest: {}; counted since the last of these "
                 "warnings, which come at most once a minute): with proxy_protocol = true the front end must begin "
                 "every connection with one (see config/server-behind-proxy.toml)",
                 *count, *count == 1 ? "connection" : "connections", error);
}

// TLS accept (handshake within the limit, or the ACME validation answer), the binding
// export, then the session over the TLS stream.
boost::asio::awaitable<void> serve_tls(AcceptedConnection& connection, std::optional<TcpEndpoint> client) {
  const tls::TlsAcceptorSetup& setup = *connection.tls;
  auto made = tls::make_tls_connection(std::move(connection.stream), setup.config);
  if (!made) {
    MORVI_LOG_DEBUG(log_target::kTls, "TLS handshake failed: {}", error_chain_text(made.error()));
    co_return;
  }
  std::shared_ptr<tls::TlsConnection> stream = std::move(made).value();

  // In ACME mode the main configuration hands a ClientHello whose only ALPN protocol is
  // "acme-tls/1" to the challenge configuration before a certificate is chosen; such a
  // handshake has served its purpose once complete, and no HTTP follows it.
  auto accepted = co_await stream->handshake(setup.handshake_timeout);
  if (!accepted) {
    MORVI_LOG_DEBUG(log_target::kTls, "TLS handshake failed: {}", error_chain_text(accepted.error()));
    co_return;
  }
  if (*accepted == tls::TlsAccepted::AcmeValidationAnswered) {
    MORVI_LOG_TRACE(log_target::kTls, "ACME validation handshake answered");
    co_return;
  }

  auto binding = stream->connection_binding();
  if (!binding) {
    MORVI_LOG_DEBUG(log_target::kTls, "No TLS exporter for connection: {}", error_chain_text(binding.error()));
    co_return;
  }

  // From here on the socket and the TLS transport are driven by the connection's loop.
  auto [socket, transport] = stream->release();
  auto channel = std::make_shared<net::SocketChannel>(std::move(socket), std::move(transport));
  Status served = co_await sessions::serve_connection(std::move(channel), connection.peer, client, *binding,
                                                      connection.limiter, connection.session,
                                                      connection.decoy.clone(), take_admission(connection));
  if (!served) {
    MORVI_LOG_DEBUG(log_target::kSignaling, "TLS connection error from {}: {}",
                    sessions::display_connection_peer(connection.peer, client), error_chain_text(served.error()));
  }
}

boost::asio::awaitable<void> run_connection(AcceptedConnection& connection) {
  std::optional<TcpEndpoint> client;
  if (connection.proxy_protocol) {
    auto header = co_await read_proxy_header(connection.stream);
    if (!header) {
      metrics::record_rejection("proxy_header");
      MORVI_LOG_DEBUG(log_target::kServer, "Refused a connection: {}", header.error());
      warn_of_refused_header(*connection.proxy_refusals, header.error());
      co_return;
    }
    // A LOCAL header (or one without an address) leaves the socket peer as the client.
    client = header->value_or(connection.peer);
  }

  if (connection.tls) {
    // The handshake's own time limit starts here, after any PROXY header.
    co_await serve_tls(connection, client);
    co_return;
  }

  // Plaintext mode: every connection shares the binding derived from dev_origin.
  if (!connection.state.no_tls_binding) co_return;
  Status served = co_await sessions::serve_connection(
      net::make_plain_channel(std::move(connection.stream)), connection.peer, client,
      *connection.state.no_tls_binding, connection.limiter, connection.session, connection.decoy.clone(),
      take_admission(connection));
  if (!served) {
    MORVI_LOG_DEBUG(log_target::kSignaling, "Connection error from {}: {}",
                    sessions::display_connection_peer(connection.peer, client), error_chain_text(served.error()));
  }
}

}  // namespace

boost::asio::awaitable<void> accept_connection(AcceptedConnection connection) {
  // The permit lives in `connection` until this frame ends, by any path.
  std::exception_ptr panicked;
  try {
    co_await run_connection(connection);
  } catch (...) {
    panicked = std::current_exception();
  }
  if (panicked) report_connection_panic(panicked);
}

}  // namespace morvi::app
