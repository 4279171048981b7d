// The TLS connection as the session sees it (a ByteStream) over real loopback sockets: a
// read and a write in flight at once, reads given up by a timer (the session's tick) without
// losing bytes, a peer that vanishes without close_notify read as a plain end of stream, the
// hand-over of the socket and the transport to an event loop, and the session tickets of a
// connection dropped before its first answer.

#include "tls/tls_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>
#include <optional>

#include "net/socket_channel.hpp"
#include "tests/tls/loopback_tls_server.hpp"
#include "tests/tls/tls_transport_pair.hpp"
#include "tls/ticket_keys.hpp"
#include "tls/tls_transport.hpp"

namespace morvi::tls {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return out;
}

class TlsConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::start_loopback_tls_server(acceptor_, config_));
    SSL_CTX_set1_groups_list(client_ctx_.native_handle(), "X25519MLKEM768:X25519");
  }

  // Accepts one connection and completes the server handshake.
  asio::awaitable<std::shared_ptr<TlsConnection>> accept_one() {
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    auto connection = make_tls_connection(std::move(socket), config_);
    EXPECT_TRUE(connection);
    if (!connection) co_return nullptr;
    auto accepted = co_await (*connection)->handshake(std::chrono::seconds(10));
    EXPECT_TRUE(accepted);
    if (!accepted) co_return nullptr;
    EXPECT_EQ(*accepted, TlsAccepted::Established);
    co_return *connection;
  }

  asio::awaitable<void> connect_client() {
    co_await client_.next_layer().async_connect(acceptor_.local_endpoint(), asio::use_awaitable);
    co_await client_.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  }

  // The binding as the client computes it, straight from OpenSSL's exporter.
  std::optional<ByteArray<32>> client_side_binding() {
    ByteArray<32> out{};
    const char label[] = "EXPORTER-morvi-conn-auth-v1";
    if (SSL_export_keying_material(client_.native_handle(), out.data(), out.size(), label, std::strlen(label), nullptr,
                                   0, 0) != 1) {
      return std::nullopt;
    }
    return out;
  }

  void run(std::function<asio::awaitable<void>()> server, std::function<asio::awaitable<void>()> client) {
    bool server_done = false;
    bool client_done = false;
    asio::co_spawn(io_, server(), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      server_done = true;
    });
    asio::co_spawn(io_, client(), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      client_done = true;
    });
    for (int i = 0; i < 200 && !(server_done && client_done); ++i) {
      io_.run_for(std::chrono::milliseconds(50));
      io_.restart();
    }
    ASSERT_TRUE(server_done && client_done);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::shared_ptr<TlsServerConfig> config_;
  asio::ssl::context client_ctx_{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> client_{io_, client_ctx_};
};

asio::awaitable<Bytes> read_exactly(net::ByteStream& stream, std::size_t size) {
  Bytes out(size);
  std::size_t got = 0;
  while (got < size) {
    auto [ec, n] = co_await stream.read_some(std::span(out).subspan(got));
    if (ec || n == 0) break;
    got += n;
  }
  out.resize(got);
  co_return out;
}

asio::awaitable<bool> write_everything(net::ByteStream& stream, ByteView data) {
  while (!data.empty()) {
    auto [ec, n] = co_await stream.write_some(data);
    if (ec || n == 0) co_return false;
    data = data.subspan(n);
  }
  co_return true;
}

// The session's read loop and the writer use the stream at the same time; both directions
// carry far more than one TLS record and the socket buffers.
TEST_F(TlsConnectionTest, ConcurrentReadAndWriteCarryEveryByte) {
  constexpr std::size_t kSize = 3 * 1024 * 1024;
  const Bytes up = pattern(kSize, 1);
  const Bytes down = pattern(kSize, 7);
  Bytes server_got;
  Bytes client_got(kSize);
  run(
      [&]() -> asio::awaitable<void> {
        auto connection = co_await accept_one();
        if (!connection) co_return;
        auto [received, sent] = co_await (read_exactly(*connection, kSize) && write_everything(*connection, down));
        server_got = std::move(received);
        EXPECT_TRUE(sent);
      },
      [&]() -> asio::awaitable<void> {
        co_await connect_client();
        co_await (asio::async_write(client_, asio::buffer(up), asio::use_awaitable) &&
                  asio::async_read(client_, asio::buffer(client_got), asio::use_awaitable));
      });
  EXPECT_TRUE(server_got == up);
  EXPECT_TRUE(client_got == down);
}

// Reads cut short by a timer, as the session's tick does, lose nothing of what comes later.
TEST_F(TlsConnectionTest, ReadsGivenUpByATimerLoseNoBytes) {
  const Bytes message = pattern(40000, 3);
  Bytes server_got;
  int timeouts = 0;
  run(
      [&]() -> asio::awaitable<void> {
        auto connection = co_await accept_one();
        if (!connection) co_return;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        std::array<std::uint8_t, 1000> scratch{};
        while (server_got.size() < message.size()) {
          timer.expires_after(std::chrono::milliseconds(20));
          auto r = co_await (connection->read_some(scratch) || timer.async_wait(asio::use_awaitable));
          if (r.index() == 1) {
            ++timeouts;
            continue;
          }
          auto [ec, n] = std::get<0>(r);
          if (ec || n == 0) break;
          server_got.insert(server_got.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
        }
      },
      [&]() -> asio::awaitable<void> {
        co_await connect_client();
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // Idle spells between pieces, so the server's reads time out in between.
        for (std::size_t offset = 0; offset < message.size(); offset += 10000) {
          pause.expires_after(std::chrono::milliseconds(70));
          co_await pause.async_wait(asio::use_awaitable);
          co_await asio::async_write(client_, asio::buffer(message.data() + offset, 10000), asio::use_awaitable);
        }
      });
  EXPECT_GE(timeouts, 3);
  EXPECT_TRUE(server_got == message);
}

// A browser that closes its socket without close_notify has ended the stream; close() on
// our side ends the client's reads too.
TEST_F(TlsConnectionTest, PeerCloseWithoutCloseNotifyIsEndOfStream) {
  std::optional<boost::system::error_code> end;
  std::size_t end_bytes = 1;
  run(
      [&]() -> asio::awaitable<void> {
        auto connection = co_await accept_one();
        if (!connection) co_return;
        Bytes got = co_await read_exactly(*connection, 5);
        EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
        std::array<std::uint8_t, 16> scratch{};
        auto [ec, n] = co_await connection->read_some(scratch);
        end = ec;
        end_bytes = n;
        connection->close();
        connection->close();  // twice is harmless
      },
      [&]() -> asio::awaitable<void> {
        co_await connect_client();
        co_await asio::async_write(client_, asio::buffer("hello", 5), asio::use_awaitable);
        boost::system::error_code ignored;
        client_.lowest_layer().close(ignored);
      });
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, asio::error::eof) << end->message();
  EXPECT_EQ(end_bytes, 0u);
}

// After the handshake an event loop takes the socket and the TLS transport over: the
// transport goes on with the same session (bytes both ways, the binding the client
// computes), and the emptied connection refuses reads.
TEST_F(TlsConnectionTest, ReleaseHandsTheSessionOver) {
  std::optional<ByteArray<32>> released_binding;
  std::optional<ByteArray<32>> client_binding;
  std::string received;
  std::optional<boost::system::error_code> emptied;
  Bytes reply(4);
  run(
      [&]() -> asio::awaitable<void> {
        auto connection = co_await accept_one();
        if (!connection) co_return;
        auto [socket, transport] = connection->release();
        std::array<std::uint8_t, 4> scratch{};
        auto [ec, n] = co_await connection->read_some(scratch);
        emptied = ec;
        auto* tls = dynamic_cast<TlsTransport*>(transport.get());
        EXPECT_NE(tls, nullptr);
        if (tls == nullptr) co_return;
        if (auto binding = export_connection_binding(tls->native_handle())) released_binding = *binding;
        net::SocketChannel channel(std::move(socket), std::move(transport));
        Bytes got = co_await read_exactly(channel, 4);
        received.assign(got.begin(), got.end());
        EXPECT_TRUE(co_await write_everything(channel, ByteView(reinterpret_cast<const std::uint8_t*>("pong"), 4)));
      },
      [&]() -> asio::awaitable<void> {
        co_await connect_client();
        client_binding = client_side_binding();
        co_await asio::async_write(client_, asio::buffer("ping", 4), asio::use_awaitable);
        co_await asio::async_read(client_, asio::buffer(reply), asio::use_awaitable);
      });
  EXPECT_EQ(received, "ping");
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "pong");
  ASSERT_TRUE(emptied.has_value());
  EXPECT_EQ(*emptied, asio::error::bad_descriptor);
  ASSERT_TRUE(released_binding && client_binding);
  EXPECT_EQ(*released_binding, *client_binding);
}

// A connection dropped before it answered anything (its request head never came) still
// sends the two session tickets held for its first write, before its socket closes; a
// channel that handed its socket over sends nothing.
TEST(SocketChannelOverTls, AChannelDroppedBeforeAnyWriteSendsTheHeldTickets) {
  ASSERT_TRUE(kem::install_x25519_mlkem768_provider());
  auto made = build_tls_server_config(std::make_shared<testing::FixedResolver>(), *TicketKeys::create());
  ASSERT_TRUE(made);
  static int tickets = 0;
  SslCtxPtr client_ctx = testing::make_test_client_ctx();
  SSL_CTX_set_session_cache_mode(client_ctx.get(), SSL_SESS_CACHE_CLIENT);
  SSL_CTX_sess_set_new_cb(client_ctx.get(), [](SSL*, SSL_SESSION*) {
    ++tickets;
    return 0;
  });
  asio::io_context io;
  for (const bool hand_over : {false, true}) {
    SCOPED_TRACE(hand_over ? "socket handed over" : "dropped");
    tickets = 0;
    testing::TlsPair pair(*made, client_ctx.get());
    ASSERT_TRUE(pair.handshake());
    tcp::socket socket(io, tcp::v4(), std::exchange(pair.tcp.server, -1));
    std::optional<tcp::socket> kept;
    {
      net::SocketChannel channel(std::move(socket), std::move(pair.server));
      if (hand_over) kept.emplace(std::move(channel.release().first));
    }
    if (hand_over) {
      int pending = -1;
      ASSERT_EQ(::ioctl(pair.tcp.client, FIONREAD, &pending), 0);
      EXPECT_EQ(pending, 0);
      continue;
    }
    EXPECT_TRUE(pair.client_receive(1).empty());  // the end of the stream, after the tickets
    EXPECT_EQ(tickets, 2);
  }
}

// The exported binding of the ByteStream face equals what the client computes.
TEST_F(TlsConnectionTest, BindingMatchesTheClients) {
  std::optional<ByteArray<32>> server_binding;
  std::optional<ByteArray<32>> client_binding;
  run(
      [&]() -> asio::awaitable<void> {
        auto connection = co_await accept_one();
        if (!connection) co_return;
        auto binding = connection->connection_binding();
        if (binding) server_binding = *binding;
      },
      [&]() -> asio::awaitable<void> {
        co_await connect_client();
        client_binding = client_side_binding();
      });
  ASSERT_TRUE(server_binding && client_binding);
  EXPECT_EQ(*server_binding, *client_binding);
}

}  // namespace
}  // namespace morvi::tls
