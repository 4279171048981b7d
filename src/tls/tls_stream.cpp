#include "tls/tls_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "tls/openssl_error.hpp"

namespace morvi::tls {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string handshake_error_text(const boost::system::error_code& ec) {
  // A peer that closes mid-handshake reads as a short read or EOF: say so plainly.
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) {
    return "connection closed during the TLS handshake";
  }
  return ec.message();
}

}  // namespace

Result<TlsStream> make_tls_stream(asio::ip::tcp::socket socket, const TlsServerConfig& config) {
  SSL* ssl = SSL_new(config.native_handle());
  if (ssl == nullptr) return fail(openssl_error("cannot create a TLS connection"));
  return TlsStream(std::move(socket), ssl);
}

asio::awaitable<Result<TlsAccepted>> tls_handshake(TlsStream& stream, std::chrono::seconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (stream.async_handshake(asio::ssl::stream_base::server, kAwait) || timer.async_wait(kAwait));
  if (outcome.index() == 1) {
    co_return fail(Error(fmt::format("TLS handshake not completed within {}s", limit.count())));
  }
  auto [ec] = std::get<0>(outcome);
  if (ec) co_return fail(Error(handshake_error_text(ec)));

  SSL* ssl = stream.native_handle();
  MORVI_LOG_DEBUG(log_target::kTls, "TLS handshake completed: {} {}, group {}", SSL_get_version(ssl),
                  SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)), negotiated_group_name(ssl));
  if (is_acme_validation_connection(ssl)) co_return TlsAccepted::AcmeValidationAnswered;
  co_return TlsAccepted::Established;
}

Result<ByteArray<32>> connection_binding(TlsStream& stream) { return export_connection_binding(stream.native_handle()); }

}  // namespace morvi::tls
