// An identified client's unsent frames reach its identity's offline queue however its
// connection engine ends, here where no event loop runs any more to await the salvage: the
// engine's loop shuts down while the connection reads, or while its close path waits for a
// writer stuck on a full socket. The relay packets queued for the client come back in order
// (the tail that was not written), with the real signaling handlers wired in.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "protocol/unified_frame.hpp"
#include "sessions/connection_engine.hpp"
#include "sessions/keyed_tags.hpp"
#include "sessions/outbound_queue.hpp"
#include "signaling/session_hooks.hpp"
#include "../support/engine_on_socket.hpp"
#include "signaling_tables.hpp"

namespace morvi::signaling {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kPackets = 32;
constexpr std::size_t kPayloadBytes = 8192;  // 256 KiB in all: far above the small socket buffers

protocol::WsMessage relay_frame(std::size_t i) {
  protocol::RelayPacket packet;
  packet.payload = Bytes(kPayloadBytes, static_cast<std::uint8_t>(i));
  return protocol::UnifiedFrame{packet}.encode();
}

struct EngineEndFixture : ::testing::Test, testing::SignalingTables {
  EngineEndFixture() {
    context->config = std::make_shared<config::ServerConfig>();
    context->tables = session_tables;
    context->timings.keepalive_interval = std::chrono::milliseconds(3600'000);
    context->handlers = signaling_session_handlers(std::make_shared<SignalingContext>(
        SignalingContext{session_tables->clients, identities, offline_tables(), 259'200, {}, {}}));
    thread = std::thread([this] { loop->run(); });
  }
  ~EngineEndFixture() override {
    shut_loop_down();
    if (client_fd >= 0) ::close(client_fd);
  }

  // A published client registered on the loop, over a socket pair with small buffers.
  void connect() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    client_fd = fds[0];
    std::promise<void> ready;
    asio::post(*loop, [&, fd = fds[1]] {
      sender = morvi::testing::start_engine_on_socket(*loop, fd, id, context, [this](sessions::ClientHandle& h) {
        h.identity = identity;
        h.published = true;
      });
      ready.set_value();
    });
    ready.get_future().wait();
  }

  void queue_packets() {
    for (std::size_t i = 0; i < kPackets; ++i) ASSERT_TRUE(sessions::try_send_frame(sender, relay_frame(i)));
  }

  bool registered() const {
    return session_tables->clients.with_shared(id, [](const sessions::ClientHandle&) { return true; }).value_or(false);
  }

  void stop_loop() {
    guard.reset();
    if (loop) loop->stop();
    if (thread.joinable()) thread.join();
  }

  // Stops the loop and destroys it on this thread: the engine ends where no loop runs.
  void shut_loop_down() {
    stop_loop();
    loop.reset();
  }

  // The identity's stored payloads: the last of the queued packets, in order.
  void expect_tail_stored(std::size_t at_least) {
    auto queue = queues.get(sessions::id_tag(identity));
    ASSERT_TRUE(queue);
    const std::size_t n = queue->items.size();
    ASSERT_GE(n, at_least);
    ASSERT_LE(n, kPackets);
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_EQ(queue->items[k].payload, Bytes(kPayloadBytes, static_cast<std::uint8_t>(kPackets - n + k))) << k;
    }
  }

  std::shared_ptr<sessions::SessionTables> session_tables = std::make_shared<sessions::SessionTables>(1u << 30, 1u << 29);
  std::shared_ptr<sessions::SessionContext> context = std::make_shared<sessions::SessionContext>();
  const ClientId id = sessions::draw_client_id();
  const sessions::IdentityKey identity{{0x11, 0x22, 0x33}};
  sessions::OutboundSender sender;
  int client_fd = -1;
  std::unique_ptr<asio::io_context> loop = std::make_unique<asio::io_context>(1);
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(*loop);
  std::thread thread;
};

TEST_F(EngineEndFixture, TheLoopShutsDownWhileTheConnectionReads) {
  connect();
  // Queued once the loop has stopped: nothing of it is written.
  stop_loop();
  queue_packets();
  shut_loop_down();
  EXPECT_FALSE(registered());
  expect_tail_stored(kPackets);
}

TEST_F(EngineEndFixture, TheLoopShutsDownWhileTheClosePathWaitsForTheWriter) {
  connect();
  queue_packets();  // the writer fills the socket and waits for room, the rest queued
  // An unknown frame type: the connection is closing and its close path gives the stuck
  // writer half a second, during which the loop goes away.
  const std::uint8_t unknown_type[] = {0x82, 0x81, 0x11, 0x22, 0x33, 0x44, 0x05 ^ 0x11};
  ASSERT_EQ(::send(client_fd, unknown_type, sizeof unknown_type, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof unknown_type));
  for (int i = 0; i < 400 && registered(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(registered());  // torn down: the close path runs
  shut_loop_down();
  expect_tail_stored(1);
}

}  // namespace
}  // namespace morvi::signaling
