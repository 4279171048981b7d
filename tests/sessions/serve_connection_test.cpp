// The session over real loopback sockets: routing of a plain GET to the 404 page, the
// upgrade on the secret path, keepalive and WebSocket pings answered through the queue,
// an unknown frame type answered with a Close, and the read batch: every reply to a long
// burst reaches a client that reads late, and a connection cancelled in the middle of a burst
// handles nothing more of it; a queue full of other senders' frames does not make the
// keepalive close a client that reads slowly.
#include "sessions/serve_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <functional>
#include <thread>

#include "decoy/decoy_handler.hpp"
#include "tests/support/frame_dispatch_stubs.hpp"

#include "../support/ws_client_frames.hpp"

namespace morvi::sessions {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One loopback listener serving sessions on its own io_context thread, and one client.
// Destroying it stops the context with whatever sessions are still running.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::function<void(config::ServerConfig&)>& configure = {},
                          const std::function<void(SessionContext&)>& session = {}) {
    auto config = std::make_shared<config::ServerConfig>();
    if (configure) configure(*config);
    context_ = std::make_shared<SessionContext>();
    context_->config = config;
    context_->tables = std::make_shared<SessionTables>(1u << 30, 1u << 29);
    context_->handlers = placeholder_session_handlers();
    if (session) session(*context_);
    decoy_.websocket_path = "/secret";
    decoy_.server_header = "nginx/1.24.0";
    decoy_.enabled = false;
    limiter_ = net::ConnectionLimiter::create_with_key(Blake3Key{}, net::LimiterCaps{});
    acceptor_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    accept_next();
    thread_ = std::thread([this] { io_.run(); });
    client_.connect(acceptor_->local_endpoint());
  }
  ~LoopbackServer() {
    boost::system::error_code ignored;
    client_.close(ignored);
    io_.stop();
    thread_.join();
  }

  std::string read_until_close() {
    std::string out;
    boost::system::error_code ec;
    asio::read(client_, asio::dynamic_buffer(out), ec);
    return out;
  }
  // Reads one unmasked server frame: (first byte, payload).
  std::pair<std::uint8_t, Bytes> read_frame() {
    std::uint8_t h[2];
    asio::read(client_, asio::buffer(h));
    std::uint64_t len = h[1] & 0x7F;
    if (len == 126) {
      std::uint8_t l[2];
      asio::read(client_, asio::buffer(l));
      len = (l[0] << 8) | l[1];
    }
    Bytes payload(len);
    asio::read(client_, asio::buffer(payload));
    return {h[0], payload};
  }
  // A masked client frame, appended to `out`.
  static void append_frame(Bytes& out, std::uint8_t first, const Bytes& payload) {
    const Bytes frame = morvi::testing::client_frame(first, payload);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  void send_frame(std::uint8_t first, const Bytes& payload) {
    asio::write(client_, asio::buffer(morvi::testing::client_frame(first, payload)));
  }
  void upgrade() {
    const std::string request =
        "GET /secret HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    asio::write(client_, asio::buffer(request));
    std::string answer;
    asio::read_until(client_, asio::dynamic_buffer(answer), "\r\n\r\n");
    ASSERT_EQ(answer,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  }

  tcp::socket& client() { return client_; }
  SessionContext& context() { return *context_; }

 private:
  void accept_next() {
    acceptor_->async_accept(io_, [this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      const auto peer = socket.remote_endpoint();
      auto executor = socket.get_executor();
      asio::co_spawn(executor,
                     serve_connection(net::make_plain_channel(std::move(socket)), peer, std::nullopt, {}, limiter_,
                                      context_, decoy_),
                     [](std::exception_ptr, Status) {});
    });
  }

  asio::io_context io_;  // first: destroyed last, after everything that uses it
  std::optional<tcp::acceptor> acceptor_;
  std::thread thread_;
  tcp::socket client_{io_};
  std::shared_ptr<SessionContext> context_;
  decoy::DecoySettings decoy_;
  std::shared_ptr<net::ConnectionLimiter> limiter_;
};

class SessionFixture : public ::testing::Test {
 protected:
  std::string read_until_close() { return server_.read_until_close(); }
  std::pair<std::uint8_t, Bytes> read_frame() { return server_.read_frame(); }
  void send_frame(std::uint8_t first, const Bytes& payload) { server_.send_frame(first, payload); }
  void upgrade() { server_.upgrade(); }

  LoopbackServer server_;
  tcp::socket& client_ = server_.client();
};

TEST_F(SessionFixture, PlainGetGetsThe404PageWithTheDecoyOff) {
  asio::write(client_, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  const std::string answer = read_until_close();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\nServer: nginx/1.24.0\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
}

TEST_F(SessionFixture, UpgradeOnAnotherPathIsNotAccepted) {
  asio::write(client_, asio::buffer(std::string(
                           "GET /other HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
  EXPECT_TRUE(read_until_close().starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(SessionFixture, KeepalivePingIsAnsweredWithAPongEchoingItsTime) {
  upgrade();
  // 0x04, Ping (u32 0), time = 0x0102030405060708.
  send_frame(0x82, {0x04, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1});
  auto [first, payload] = read_frame();
  EXPECT_EQ(first, 0x82);
  ASSERT_EQ(payload.size(), 21u);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 13), (Bytes{0x04, 1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
  std::uint64_t time = 0;
  for (int i = 7; i >= 0; --i) time = (time << 8) | payload[13 + i];
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  EXPECT_LE(now - time, 5u);
}

TEST_F(SessionFixture, WebSocketPingIsAnsweredWithTheSamePayload) {
  upgrade();
  send_frame(0x89, {'a', 'b', 'c'});
  auto [first, payload] = read_frame();
  EXPECT_EQ(first, 0x8A);
  EXPECT_EQ(payload, (Bytes{'a', 'b', 'c'}));
}

TEST_F(SessionFixture, UnknownFrameTypeGetsACloseAndTheConnectionEnds) {
  upgrade();
  send_frame(0x82, {0x05, 1, 2});
  auto [first, payload] = read_frame();
  EXPECT_EQ(first, 0x88);
  EXPECT_TRUE(payload.empty());
  EXPECT_EQ(read_until_close(), "");
}

}  // namespace
}  // namespace morvi::sessions

namespace morvi::sessions {
namespace {

// A registered connection is kept alive by the socket waits and timers its loop holds;
// stopping and destroying the io_context must free it and the tables it holds, or every
// connection alive at shutdown would be leaked.
TEST(SessionShutdown, DestroyingTheIoContextFreesARunningSession) {
  std::weak_ptr<SessionTables> tables;
  {
    LoopbackServer server;
    tables = server.context().tables;
    server.upgrade();
    server.send_frame(0x89, {'x'});
    EXPECT_EQ(server.read_frame().first, 0x8A);  // registered, writer running
    EXPECT_FALSE(tables.expired());
  }
  EXPECT_TRUE(tables.expired());
}

}  // namespace
}  // namespace morvi::sessions

namespace morvi::sessions {
namespace {

Bytes numbered(std::uint32_t i, std::size_t size) {
  Bytes payload(size, 0x5A);
  for (std::size_t k = 0; k < 4; ++k) payload[k] = static_cast<std::uint8_t>(i >> (8 * k));
  return payload;
}

// A client that pipelines far more Pings than the connection's queue holds and reads nothing
// until its socket buffers and the queue are full still gets every Pong, in order: the
// connection stops reading while its replies cannot leave and goes on once they do.
TEST(ReadBatch, AClientThatReadsLateGetsEveryReply) {
  constexpr std::uint32_t kPings = 100000;  // about 12 MiB of Pongs, more than the sockets buffer
  constexpr std::size_t kPayload = 125;
  // No throttling: the burst is read as fast as the replies leave.
  LoopbackServer server([](config::ServerConfig& c) { c.rate_limit_bps = 1ull << 40; });
  server.upgrade();
  std::thread sender([&] {
    Bytes burst;
    for (std::uint32_t i = 0; i < kPings; ++i) LoopbackServer::append_frame(burst, 0x89, numbered(i, kPayload));
    boost::system::error_code ec;
    asio::write(server.client(), asio::buffer(burst), ec);
  });
  // A failed check ends the sender's write before the thread is joined.
  struct JoinSender {
    LoopbackServer& server;
    std::thread& thread;
    ~JoinSender() {
      if (!thread.joinable()) return;
      boost::system::error_code ec;
      server.client().shutdown(tcp::socket::shutdown_both, ec);
      thread.join();
    }
  } join_sender{server, sender};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (std::uint32_t pong = 0; pong < kPings; ++pong) {
    auto [first, payload] = server.read_frame();
    ASSERT_EQ(first, 0x8A) << "frame " << pong;
    ASSERT_EQ(payload, numbered(pong, kPayload)) << "frame " << pong;
  }
  sender.join();
  server.send_frame(0x89, {'e', 'n', 'd'});
  EXPECT_EQ(server.read_frame(), (std::pair<std::uint8_t, Bytes>{0x8A, Bytes{'e', 'n', 'd'}}));
}

// The connection's token is cancelled while it handles the 10th of 100 relay packets read
// in one go: it hands none of the other 90 on, and ends.
TEST(ReadBatch, ACancelledConnectionHandlesNothingMoreOfWhatItRead) {
  std::atomic<int> relayed{0};
  LoopbackServer server({}, [&](SessionContext& session) {
    session.handlers.relay_now = [&](const ClientId&, ByteView, Outbox& own) {
      if (++relayed == 10) own.cancel_token().cancel();
      return RelayNow{true, nullptr, 0};
    };
  });
  server.upgrade();
  Bytes burst;
  for (std::uint32_t i = 0; i < 100; ++i) LoopbackServer::append_frame(burst, 0x82, Bytes{0x02, static_cast<std::uint8_t>(i)});
  asio::write(server.client(), asio::buffer(burst));
  server.read_until_close();
  EXPECT_EQ(relayed.load(), 10);
}

}  // namespace
}  // namespace morvi::sessions

namespace morvi::sessions {
namespace {

// Other senders fill the queue of a client that reads nothing for a while: 256 frames of
// 60 KiB, more than the sockets take. The keepalive Ping due meanwhile is the connection's
// own frame and still goes out; once the client reads again it gets every frame, the Ping
// among them, and stays connected.
TEST(Keepalive, AQueueFullOfOtherSendersFramesDoesNotCloseASlowReader) {
  constexpr std::size_t kFrame = 60 * 1024;
  LoopbackServer server({}, [](SessionContext& session) { session.timings.keepalive_interval = std::chrono::seconds(1); });
  server.upgrade();
  std::shared_ptr<Outbox> outbox;
  for (int i = 0; i < 500 && !outbox; ++i) {
    server.context().tables->clients.for_each([&](const ClientId&, const ClientHandle& h) { outbox = h.outbound.outbox; });
    if (!outbox) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(outbox);
  // The queue is kept full until well after the Ping falls due.
  const OutboundSender others{outbox, outbox->cancel_token()};
  std::uint32_t queued = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    if (!try_send_or_shed(others, protocol::WsMessage::binary(numbered(queued, kFrame)))) {
      ++queued;
    } else {
      std::this_thread::yield();
    }
  }
  ASSERT_GE(outbox->size(), kOutboundQueueCapacity);
  std::uint32_t frames = 0;
  int pings = 0;
  while (frames < queued || pings == 0) {
    auto [first, payload] = server.read_frame();
    ASSERT_EQ(first, 0x82) << "after " << frames << " frames";
    if (payload.size() == 13 && payload[0] == 0x04) {  // a keepalive Ping: type byte, variant 0, time
      EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 5), (Bytes{0x04, 0, 0, 0, 0}));
      ++pings;
      continue;
    }
    ASSERT_EQ(payload, numbered(frames, kFrame)) << "frame " << frames;
    ++frames;
  }
  EXPECT_EQ(pings, 1);
  server.send_frame(0x89, {'o', 'k'});
  EXPECT_EQ(server.read_frame(), (std::pair<std::uint8_t, Bytes>{0x8A, Bytes{'o', 'k'}}));
}

}  // namespace
}  // namespace morvi::sessions
