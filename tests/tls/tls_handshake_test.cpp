// The server handshake over the TLS transport and a socket channel on real loopback
// sockets: a silent client is dropped at the time limit, a client that goes away ends it at
// once, a real client gets a session whose binding it computes too, and an "acme-tls/1"
// hello is answered by the validation configuration.

#include "tls/tls_handshake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>
#include <optional>

#include "net/socket_channel.hpp"
#include "tests/tls/loopback_tls_server.hpp"
#include "tests/tls/tls_transport_pair.hpp"
#include "tls/tls_transport.hpp"

namespace morvi::tls {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class TlsHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(testing::start_loopback_tls_server(acceptor_, config_)); }

  // Accepts one connection and runs the server handshake with `limit`.
  void serve(std::chrono::seconds limit) {
    asio::co_spawn(
        io_,
        [this, limit]() -> asio::awaitable<void> {
          tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
          auto made = TlsTransport::create(socket.native_handle(), config_);
          if (!made) co_return;
          TlsTransport& transport = **made;
          net::SocketChannel channel(std::move(socket), std::move(*made));
          auto accepted = co_await tls_handshake(channel, transport, limit);
          if (!accepted) {
            error_ = accepted.error().message();
          } else {
            accepted_ = *accepted;
            if (auto binding = export_connection_binding(transport.native_handle())) binding_ = *binding;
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

  // A client on `client_ctx` connects and completes its handshake; its binding.
  std::optional<ByteArray<32>> run_client(asio::ssl::context& client_ctx) {
    asio::ssl::stream<tcp::socket> client(io_, client_ctx);
    std::optional<ByteArray<32>> client_binding;
    bool client_done = false;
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
          negotiated_group_ = SSL_get_negotiated_group(client.native_handle()) & 0xFFFF;
        },
        [&](std::exception_ptr) { client_done = true; });
    for (int i = 0; i < 100 && !(done_ && client_done); ++i) {
      io_.run_for(std::chrono::milliseconds(50));
      io_.restart();
    }
    return client_binding;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::shared_ptr<TlsServerConfig> config_;
  bool done_ = false;
  std::optional<std::string> error_;
  std::optional<TlsAccepted> accepted_;
  std::optional<ByteArray<32>> binding_;
  int negotiated_group_ = 0;
};

// A client that connects and sends nothing is dropped at the limit, named in whole seconds.
TEST_F(TlsHandshakeTest, SilentClientTimesOut) {
  serve(std::chrono::seconds(1));
  tcp::socket client(io_);
  client.connect(acceptor_.local_endpoint());
  run_until_done();
  ASSERT_TRUE(done_);
  EXPECT_EQ(error_, "TLS handshake not completed within 1s");
}

// A client that goes away mid-handshake ends it at once with an error, not at the limit:
// a plain close is named as such; bytes that are no TLS get OpenSSL's reason.
TEST_F(TlsHandshakeTest, ClientGoneOrNotTlsFails) {
  struct Case {
    const char* name;
    std::string sent;
    std::string error;
  };
  const Case cases[] = {
      {"closed before any byte", "", "connection closed during the TLS handshake"},
      {"closed within the ClientHello record", std::string("\x16\x03\x01\x02\x00\x01\x00", 7),
       "connection closed during the TLS handshake"},
      {"an HTTP request", "GET / HTTP/1.1\r\n\r\n", testing::ssl_reason_text(SSL_R_HTTP_REQUEST)},
      {"no TLS at all", std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8),
       testing::ssl_reason_text(SSL_R_WRONG_VERSION_NUMBER)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    done_ = false;
    error_.reset();
    serve(std::chrono::seconds(10));
    {
      tcp::socket client(io_);
      client.connect(acceptor_.local_endpoint());
      if (!c.sent.empty()) asio::write(client, asio::buffer(c.sent));
    }
    run_until_done();
    ASSERT_TRUE(done_);
    EXPECT_EQ(error_, c.error);
  }
}

// A real TLS 1.3 client over TCP: the hybrid group, and the same exported binding.
TEST_F(TlsHandshakeTest, RealClientGetsSessionAndBinding) {
  serve(std::chrono::seconds(10));
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  SSL_CTX_set1_groups_list(client_ctx.native_handle(), "X25519MLKEM768:X25519");
  const std::optional<ByteArray<32>> client_binding = run_client(client_ctx);
  ASSERT_TRUE(done_);
  ASSERT_FALSE(error_.has_value()) << *error_;
  EXPECT_EQ(accepted_, TlsAccepted::Established);
  ASSERT_TRUE(binding_ && client_binding);
  EXPECT_EQ(*binding_, *client_binding);
  EXPECT_EQ(negotiated_group_, 0x11EC);
}

// With the ACME routing on, a hello offering only "acme-tls/1" is a validation handshake;
// one offering it among others, or no ALPN at all, is a normal session.
TEST_F(TlsHandshakeTest, AcmeValidationHelloIsAnswered) {
  auto challenge = build_acme_challenge_config(std::make_shared<testing::FixedResolver>());
  ASSERT_TRUE(challenge);
  route_acme_validation_hellos(*config_, *challenge);
  struct Case {
    std::string alpn;  // wire form
    TlsAccepted accepted;
  };
  const std::string acme = std::string("\x0a") + "acme-tls/1";
  const std::string http = std::string("\x08") + "http/1.1";
  for (const Case& c : {Case{acme, TlsAccepted::AcmeValidationAnswered}, Case{acme + http, TlsAccepted::Established},
                        Case{"", TlsAccepted::Established}}) {
    SCOPED_TRACE(c.alpn);
    done_ = false;
    accepted_.reset();
    serve(std::chrono::seconds(10));
    asio::ssl::context client_ctx(asio::ssl::context::tls_client);
    if (!c.alpn.empty()) {
      SSL_CTX_set_alpn_protos(client_ctx.native_handle(), reinterpret_cast<const unsigned char*>(c.alpn.data()),
                              static_cast<unsigned>(c.alpn.size()));
    }
    (void)run_client(client_ctx);
    ASSERT_TRUE(done_);
    ASSERT_FALSE(error_.has_value()) << *error_;
    EXPECT_EQ(accepted_, c.accepted);
  }
}

}  // namespace
}  // namespace morvi::tls
