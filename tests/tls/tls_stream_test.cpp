// The server handshake over real loopback sockets: a silent client is dropped at the time
// limit; a real client gets a session whose binding it can compute too.

#include "tls/tls_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>
#include <optional>

#include "tests/tls/loopback_tls_server.hpp"

namespace morvi::tls {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::start_loopback_tls_server(acceptor_, config_));
  }

  // Accepts one connection and runs the server handshake with `limit`.
  void serve(std::chrono::seconds limit) {
    asio::co_spawn(
        io_,
        [this, limit]() -> asio::awaitable<void> {
          tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
          auto stream = make_tls_stream(std::move(socket), *config_);
          if (!stream) co_return;
          auto accepted = co_await tls_handshake(*stream, limit);
          if (!accepted) {
            error_ = accepted.error().message();
          } else if (auto binding = connection_binding(*stream)) {
            binding_ = *binding;
          }
          done_ = true;
        },
        asio::detached);
  }

  void run_until_done() {
    for (int i = 0; i < 100 && !done_; ++i) {
      io_.run_for(std::chrono::milliseconds(50));
      io_.restart();
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::shared_ptr<TlsServerConfig> config_;
  bool done_ = false;
  std::optional<std::string> error_;
  std::optional<ByteArray<32>> binding_;
};

// A client that connects and sends nothing is dropped at the limit, named in whole seconds.
TEST_F(TlsStreamTest, SilentClientTimesOut) {
  serve(std::chrono::seconds(1));
  tcp::socket client(io_);
  client.connect(acceptor_.local_endpoint());
  const auto start = std::chrono::steady_clock::now();
  run_until_done();
  ASSERT_TRUE(done_);
  EXPECT_EQ(error_, "TLS handshake not completed within 1s");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

// A client that closes mid-handshake ends it with an error, not a hang.
TEST_F(TlsStreamTest, ClosedClientFails) {
  serve(std::chrono::seconds(10));
  {
    tcp::socket client(io_);
    client.connect(acceptor_.local_endpoint());
    asio::write(client, asio::buffer("\x16\x03\x01\x00\x05hello", 10));
  }
  run_until_done();
  ASSERT_TRUE(done_);
  ASSERT_TRUE(error_.has_value());
  EXPECT_NE(error_->find("TLS handshake not completed"), 0u);
}

// A real TLS 1.3 client over TCP: the hybrid group, and the same exported binding.
TEST_F(TlsStreamTest, RealClientGetsSessionAndBinding) {
  serve(std::chrono::seconds(10));
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  SSL_CTX_set1_groups_list(client_ctx.native_handle(), "X25519MLKEM768:X25519");
  asio::ssl::stream<tcp::socket> client(io_, client_ctx);
  std::optional<ByteArray<32>> client_binding;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await client.next_layer().async_connect(acceptor_.local_endpoint(), asio::use_awaitable);
        co_await client.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        ByteArray<32> out{};
        const char label[] = "EXPORTER-morvi-conn-auth-v1";
        if (SSL_export_keying_material(client.native_handle(), out.data(), 32, label, std::strlen(label), nullptr, 0,
                                       0) == 1) {
          client_binding = out;
        }
      },
      asio::detached);
  run_until_done();
  for (int i = 0; i < 20 && !client_binding; ++i) io_.run_for(std::chrono::milliseconds(50)), io_.restart();
  ASSERT_TRUE(done_);
  ASSERT_FALSE(error_.has_value()) << *error_;
  ASSERT_TRUE(binding_ && client_binding);
  EXPECT_EQ(*binding_, *client_binding);
  EXPECT_EQ(SSL_get_negotiated_group(client.native_handle()) & 0xFFFF, 0x11EC);
}

}  // namespace
}  // namespace morvi::tls
