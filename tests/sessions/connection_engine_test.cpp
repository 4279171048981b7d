// The connection engine's read loop around a handler, on a real event loop with clients at the
// other end of socket pairs: the idle and identification limits are looked at when a handler
// finishes, however busy the client keeps its handlers, after a handler the closing flag, the
// byte-rate limiter's pause, the limits and the cancellation are seen in that order, and what
// arrives during or after a handler is read.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "sessions/connection_engine.hpp"
#include "sessions/log_tags.hpp"

#include "../support/engine_on_socket.hpp"
#include "../support/rejection_counts.hpp"
#include "../support/ws_client_frames.hpp"

namespace morvi::sessions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using morvi::testing::RejectionDelta;

using morvi::testing::client_frame;
using morvi::testing::concat;

// A signaling request as a Text message: every one reaches the signaling handler.
const Bytes kRequest = [] {
  const std::string_view text = R"({"id":"r1","type":"ping","payload":{"type":"ping","data":null},"timestamp":1})";
  return client_frame(0x81, Bytes(text.begin(), text.end()));
}();

// One event loop on its own thread. The test's signaling handler counts its calls, runs the
// test's hook on the loop, then keeps the connection in the handler for `hold_`.
class EngineTest : public ::testing::Test {
 protected:
  struct Connection {
    ClientId id{};
    int fd = -1;  // the client's end
    std::string tag;
  };

  EngineTest() : guard_(asio::make_work_guard(loop_)), thread_([this] { loop_.run(); }) {}
  ~EngineTest() override {
    for (int fd : client_fds_) ::close(fd);
    for (const auto& [context, id] : connections_) wait_until_ended(*context, id);
    guard_.reset();
    loop_.stop();
    thread_.join();
  }

  std::shared_ptr<SessionContext> make_context(const config::ServerConfig& config) {
    auto context = std::make_shared<SessionContext>();
    context->config = std::make_shared<config::ServerConfig>(config);
    context->tables = std::make_shared<SessionTables>(1u << 30, 1u << 29);
    context->timings.keepalive_interval = std::chrono::milliseconds(3600'000);
    context->handlers.signaling = [this](ClientId id, protocol::SignalingMessage) -> asio::awaitable<HandlerResult> {
      calls_.fetch_add(1);
      if (on_handler_) on_handler_(id);
      asio::steady_timer hold(co_await asio::this_coro::executor, hold_);
      co_await hold.async_wait(asio::use_awaitable);
      co_return HandlerResult();
    };
    return context;
  }

  // A registered connection on the loop, published when `published`.
  Connection connect(const std::shared_ptr<SessionContext>& context, bool published = false) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Connection c{draw_client_id(), fds[0], {}};
    c.tag = log_tag_id(c.id);
    client_fds_.push_back(fds[0]);
    connections_.emplace_back(context, c.id);
    std::promise<void> ready;
    asio::post(loop_, [&, fd = fds[1]] {
      morvi::testing::start_engine_on_socket(loop_, fd, c.id, context,
                                             [published](ClientHandle& h) { h.published = published; });
      ready.set_value();
    });
    ready.get_future().wait();
    return c;
  }

  static void send(const Connection& c, const Bytes& bytes) {
    ASSERT_EQ(::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // True once the connection has left the clients map (its close path tore it down).
  static bool wait_until_ended(const SessionContext& context, const ClientId& id) {
    for (int i = 0; i < 1000; ++i) {
      if (!context.tables->clients.with_shared(id, [](const ClientHandle&) { return true; })) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::atomic<int> calls_{0};
  std::function<void(const ClientId&)> on_handler_;
  std::chrono::milliseconds hold_{0};
  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::vector<int> client_fds_;
  std::vector<std::pair<std::shared_ptr<SessionContext>, ClientId>> connections_;
};

// Each handler outlasts the limit and the ticks all fall while one runs: the limit closes the
// connection when the first handler finishes, before the requests behind it are handled.
TEST_F(EngineTest, LimitsAreCheckedWhenAHandlerFinishes) {
  struct Case {
    const char* name;
    bool published;
    std::uint64_t idle_secs;
    std::uint64_t identification_secs;
    const char* reason;
  };
  const Case cases[] = {
      {"identification", false, 3600, 1, "identification_timeout"},
      {"idle", true, 1, 3600, "idle_timeout"},
  };
  hold_ = 1400ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ServerConfig config;
    config.connection_timeout_secs = c.idle_secs;
    config.identification_timeout_secs = c.identification_secs;
    auto context = make_context(config);
    calls_ = 0;
    const RejectionDelta counted(c.reason);
    const Connection conn = connect(context, c.published);
    send(conn, concat({kRequest, kRequest, kRequest}));
    ASSERT_TRUE(wait_until_ended(*context, conn.id));
    EXPECT_EQ(calls_.load(), 1);
    EXPECT_EQ(counted.count(), 1u);
  }
}

// The handler's hook cancels the connection (and, in one case, sets its closing flag) while the
// handler runs; what the read loop does when the handler finishes shows which it looked at first.
TEST_F(EngineTest, AfterAHandlerClosingThenThrottleThenLimitsThenCancellation) {
  struct Case {
    const char* name;
    bool closing;          // the handler sets the closing flag
    bool exhaust_limiter;  // the request's charge makes the byte-rate limiter pause
    bool past_identification;
    std::uint64_t rate_limit;  // counts expected
    std::uint64_t identification_timeout;
    bool closed_by_server_logged;
  };
  const Case cases[] = {
      {"closing first", true, true, true, 0, 0, false},
      {"throttle before the limits and cancellation", false, true, true, 1, 0, false},
      {"limits before cancellation", false, false, true, 0, 1, false},
      {"cancellation last", false, false, false, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ServerConfig config;
    config.identification_timeout_secs = c.past_identification ? 1 : 3600;
    if (c.exhaust_limiter) {
      // A burst of 512 bytes at 1 byte per second: a 125-byte Pong (charge 381) fits, the request
      // after it does not, and its pause would last minutes.
      config.max_message_bytes = 512;
      config.rate_limit_bps = 1;
    }
    auto context = make_context(config);
    hold_ = c.past_identification ? 1200ms : 50ms;
    on_handler_ = [&context, &c](const ClientId& id) {
      context->tables->clients.with(id, [&](ClientHandle& h) {
        if (c.closing) h.closing = true;
        h.outbound.outbox->cancel_token().cancel();
      });
    };
    log::CaptureForTest capture;
    const RejectionDelta rate_limit("rate_limit");
    const RejectionDelta identification_timeout("identification_timeout");
    const Connection conn = connect(context);
    if (c.exhaust_limiter) send(conn, client_frame(0x8A, Bytes(125, 'p')));
    send(conn, kRequest);
    ASSERT_TRUE(wait_until_ended(*context, conn.id));
    EXPECT_EQ(rate_limit.count(), c.rate_limit);
    EXPECT_EQ(identification_timeout.count(), c.identification_timeout);
    EXPECT_EQ(capture.contains(log::Level::Debug, "Connection " + conn.tag + " closed by server"),
              c.closed_by_server_logged);
  }
}

// A handler leaves the socket watched. A request sent while one runs is read when it has
// finished; a request sent after a handler that saw no input comes to a connection that did
// not read again, and the loop's report of the socket brings it in.
TEST_F(EngineTest, RequestsDuringAndAfterAHandlerAreBothServed) {
  config::ServerConfig config;
  auto context = make_context(config);
  const Connection c = connect(context, true);
  auto wait_for_calls = [this](int n) {
    for (int i = 0; i < 500 && calls_.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return calls_.load();
  };
  hold_ = 100ms;
  send(c, kRequest);
  ASSERT_EQ(wait_for_calls(1), 1);
  send(c, kRequest);  // while the first handler holds the connection
  EXPECT_EQ(wait_for_calls(2), 2);
  std::this_thread::sleep_for(200ms);  // the second handler has finished, quietly
  hold_ = 0ms;
  send(c, kRequest);
  EXPECT_EQ(wait_for_calls(3), 3);
}

}  // namespace
}  // namespace morvi::sessions
