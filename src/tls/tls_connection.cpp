#include "tls/tls_connection.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>

#include "net/socket_channel.hpp"
#include "tls/tls_server_config.hpp"
#include "tls/tls_transport.hpp"

namespace morvi::tls {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class TlsConnectionImpl final : public TlsConnection {
 public:
  TlsConnectionImpl(tcp::socket socket, std::unique_ptr<TlsTransport> transport)
      : tls_(transport.get()), channel_(std::move(socket), std::move(transport)) {}

  asio::any_io_executor executor() override { return channel_.executor(); }

  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> out) override {
    co_return co_await channel_.read_some(out);
  }

  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> data) override {
    co_return co_await channel_.write_some(data);
  }

  // The transport seals one record per part, so a small frame's header and payload would
  // leave as two records. Parts that fit one record are joined into one write; a part that
  // fills a record by itself is written from where it lies.
  asio::awaitable<IoResult> write_some_gather(std::span<const std::span<const std::uint8_t>> parts) override {
    while (!parts.empty() && parts.front().empty()) parts = parts.subspan(1);
    if (parts.empty()) co_return IoResult{};
    if (parts.front().size() >= kMaxRecordPlaintext) co_return co_await channel_.write_some(parts.front());
    joined_.clear();
    for (const auto& part : parts) {
      const std::size_t take = std::min(part.size(), kMaxRecordPlaintext - joined_.size());
      joined_.insert(joined_.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(take));
      if (joined_.size() == kMaxRecordPlaintext) break;
    }
    co_return co_await channel_.write_some(joined_);
  }

  void close() override { channel_.close(); }

  asio::awaitable<Result<TlsAccepted>> handshake(std::chrono::seconds limit) override {
    if (tls_ == nullptr) co_return fail(Error("connection closed during the TLS handshake"));
    co_return co_await tls_handshake(channel_, *tls_, limit);
  }

  Result<ByteArray<32>> connection_binding() override {
    if (tls_ == nullptr) return fail(tls_exporter_error("no established TLS session"));
    return export_connection_binding(tls_->native_handle());
  }

  net::SocketChannel& channel() override { return channel_; }

  std::pair<tcp::socket, std::unique_ptr<net::Transport>> release() override {
    tls_ = nullptr;
    return channel_.release();
  }

 private:
  TlsTransport* tls_;  // owned by channel_
  net::SocketChannel channel_;
  Bytes joined_;
};

}  // namespace

Result<std::shared_ptr<TlsConnection>> make_tls_connection(tcp::socket socket,
                                                           std::shared_ptr<const TlsServerConfig> config) {
  // Nagle's algorithm is off already: the accept loop switches it off for every connection.
  auto transport = TlsTransport::create(socket.native_handle(), std::move(config));
  if (!transport) return fail(std::move(transport).error());
  return std::shared_ptr<TlsConnection>(std::make_shared<TlsConnectionImpl>(std::move(socket), std::move(*transport)));
}

}  // namespace morvi::tls
