#include "tls/tls_stream.hpp"

#include <algorithm>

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

namespace morvi::tls {
namespace {

class TlsConnectionImpl final : public TlsConnection {
 public:
  TlsConnectionImpl(TlsStream stream, std::shared_ptr<const TlsServerConfig> config)
      : config_(std::move(config)), stream_(std::move(stream)) {}

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> out) override {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(out.data(), out.size()), kAwait);
    // A peer that just closes its socket, without close_notify, has still ended the
    // stream: browsers do this all the time.
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    co_return IoResult{ec, n};
  }

  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await stream_.async_write_some(asio::buffer(data.data(), data.size()), kAwait);
    co_return IoResult{ec, n};
  }

  // The TLS layer seals only the first buffer of a sequence per write, so a small frame's
  // header and payload would leave as two records and two segments. Parts that fit one
  // record are joined into one write; larger ones go out part by part.
  asio::awaitable<IoResult> write_some_gather(std::span<const std::span<const std::uint8_t>> parts) override {
    // The parts' first bytes, up to one full record, go out as one record instead of one
    // record per part; a part that fills a record by itself is written from where it lies.
    while (!parts.empty() && parts.front().empty()) parts = parts.subspan(1);
    if (parts.empty()) co_return IoResult{};
    if (parts.front().size() >= kMaxJoinedWrite) co_return co_await write_some(parts.front());
    joined_.clear();
    for (const auto& part : parts) {
      const std::size_t take = std::min(part.size(), kMaxJoinedWrite - joined_.size());
      joined_.insert(joined_.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(take));
      if (joined_.size() == kMaxJoinedWrite) break;
    }
    auto [ec, n] = co_await stream_.async_write_some(asio::buffer(joined_.data(), joined_.size()), kAwait);
    co_return IoResult{ec, n};
  }

  void close() override {
    boost::system::error_code ignored;
    auto& socket = stream_.lowest_layer();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  asio::awaitable<Result<TlsAccepted>> handshake(std::chrono::seconds limit) override {
    co_return co_await tls_handshake(stream_, limit);
  }

  Result<ByteArray<32>> connection_binding() override { return tls::connection_binding(stream_); }

 private:
  // Declared first so it outlives the stream: the SSL object's callbacks reach the
  // resolver and the ticket keys through it.
  std::shared_ptr<const TlsServerConfig> config_;
  TlsStream stream_;
  // One TLS record's worth of plaintext.
  static constexpr std::size_t kMaxJoinedWrite = 16384;
  Bytes joined_;
};

}  // namespace

Result<std::shared_ptr<TlsConnection>> make_tls_connection(asio::ip::tcp::socket socket,
                                                           std::shared_ptr<const TlsServerConfig> config) {
  // Frames are small and latency-bound: never let Nagle's algorithm hold one back.
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto stream = make_tls_stream(std::move(socket), *config);
  if (!stream) return fail(std::move(stream).error());
  return std::shared_ptr<TlsConnection>(std::make_shared<TlsConnectionImpl>(std::move(*stream), std::move(config)));
}

}  // namespace morvi::tls
