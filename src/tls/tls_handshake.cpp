/*
 * Races a loop that steps the TLS handshake against one timer and turns the outcome into an
 * accepted kind or an error text. The loop alternates between the transport, which advances the
 * handshake, and the channel, which waits for the socket readiness it needs. The SSL handle is
 * read only after success.
 */
#include "tls/tls_handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "net/socket_channel.hpp"
#include "tls/tls_server_config.hpp"
#include "tls/tls_transport.hpp"

namespace morvi::tls {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using net::IoResult;
using net::IoStatus;

// Steps the handshake until it ends one way or the other; a failed wait (the socket closed
// under it) ends it too.
asio::awaitable<IoResult> drive_handshake(net::SocketChannel& channel, TlsTransport& transport) {
  for (;;) {
    const IoResult step = transport.handshake();
    if (step.status != IoStatus::WouldBlock) co_return step;
    // The loop's only suspension point, so the time limit can cut in here but not inside a step.
    if (const auto ec = co_await channel.wait_until(transport.handshake_wants())) {
      co_return IoResult{IoStatus::Failed, 0, ec};
    }
  }
}

}  // namespace

asio::awaitable<Result<TlsAccepted>> tls_handshake(net::SocketChannel& channel, TlsTransport& transport,
                                                   std::chrono::seconds limit) {
  asio::steady_timer timer(channel.executor(), limit);
  // The losing side is cancelled and awaited, so nothing still uses channel or transport
  // afterwards. Index 0 is the handshake, 1 the timer.
  auto outcome = co_await (drive_handshake(channel, transport) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    co_return fail(Error(fmt::format("TLS handshake not completed within {}s", limit.count())));
  }
  const IoResult step = std::get<0>(outcome);
  if (step.status == IoStatus::Ended) co_return fail(Error("connection closed during the TLS handshake"));
  if (step.status != IoStatus::Done) co_return fail(Error(step.error.message()));

  SSL* ssl = transport.native_handle();
  MORVI_LOG_DEBUG(log_target::kTls, "TLS handshake completed: {} {}, group {}", SSL_get_version(ssl),
                  SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)), negotiated_group_name(ssl));
  // A validation ClientHello moved the connection onto the marked challenge SSL_CTX, which is what
  // this checks.
  if (is_acme_validation_connection(ssl)) co_return TlsAccepted::AcmeValidationAnswered;
  co_return TlsAccepted::Established;
}

}  // namespace morvi::tls
