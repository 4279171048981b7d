// The connection engine's read loop around a handler, on a real event loop with clients at the
// other end of socket pairs: the identification limit is looked at when a handler finishes,
// however busy the client keeps its handlers, and its idleness only once what it sent
// meanwhile has been read; after a handler the closing flag, the byte-rate limiter's pause,
// the limits and the cancellation are seen in that order, and what arrives during or after a
// handler is read. Around the connection's outbox: a queue that other
// connections keep full does not stop the reading, only the connection's own replies do; a
// cancelled connection writes nothing more; a refused watch ends the read loop for good. The
// keepalive judges only answers that the read loop has had the chance to read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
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
#include "sessions/outbound_queue.hpp"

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
    for (int fd : server_fds_) ::close(fd);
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

  // A registered connection on the loop, published when `published`; `before_start` gets
  // both ends of the socket pair (the server's, the client's) before the engine starts.
  // `identity` makes it an identified client, whose unsent frames go to the salvage. With
  // `watched_fd_out`, the engine owns and watches a duplicate of the server's end, named there.
  Connection connect(const std::shared_ptr<SessionContext>& context, bool published = false,
                     const std::function<void(int server_fd, int client_fd)>& before_start = {},
                     std::optional<IdentityKey> identity = std::nullopt, int* watched_fd_out = nullptr) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Connection c{draw_client_id(), fds[0], {}};
    c.tag = log_tag_id(c.id);
    client_fds_.push_back(fds[0]);
    connections_.emplace_back(context, c.id);
    int watched = -1;
    if (watched_fd_out != nullptr) {
      watched = ::dup(fds[1]);
      *watched_fd_out = watched;
      server_fds_.push_back(fds[1]);  // the engine owns only the duplicate
    }
    if (before_start) before_start(fds[1], fds[0]);
    std::promise<void> ready;
    asio::post(loop_, [&, fd = fds[1]] {
      morvi::testing::start_engine_on_socket(
          loop_, fd, c.id, context,
          [published, identity](ClientHandle& h) {
            h.published = published;
            h.identity = identity;
          },
          watched);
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
  std::vector<int> server_fds_;
  std::vector<std::pair<std::shared_ptr<SessionContext>, ClientId>> connections_;
};

// Each handler outlasts the identification limit and the ticks all fall while one runs: the
// limit closes the connection when the first handler finishes, before the requests behind it
// are handled.
TEST_F(EngineTest, TheIdentificationLimitIsCheckedWhenAHandlerFinishes) {
  hold_ = 1400ms;
  config::ServerConfig config;
  config.identification_timeout_secs = 1;
  auto context = make_context(config);
  const RejectionDelta counted("identification_timeout");
  const Connection conn = connect(context, false);
  send(conn, concat({kRequest, kRequest, kRequest}));
  ASSERT_TRUE(wait_until_ended(*context, conn.id));
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_EQ(counted.count(), 1u);
}

// Each handler outlasts the idle limit (1 s). What the client sent while one ran is read
// before its idleness is judged: requests that came during the handlers are all served, and
// the client is closed as idle only once it has sent nothing for the limit after the last
// one was read. Nothing sent during a long handler: closed as idle soon after it ends. The
// state sweep leaves a connection inside a handler alone for the same reason.
TEST_F(EngineTest, IdlenessIsJudgedOnlyOnceWhatCameDuringAHandlerIsRead) {
  struct Case {
    const char* name;
    int requests;  // sent at once
  };
  const Case cases[] = {{"requests behind a long handler", 3}, {"nothing behind a long handler", 1}};
  hold_ = 1200ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ServerConfig config;
    config.connection_timeout_secs = 1;
    auto context = make_context(config);
    calls_ = 0;
    std::atomic<int> marked_in_handler{0};
    on_handler_ = [&](const ClientId& id) {
      if (context->tables->clients.with_shared(id, [](const ClientHandle& h) { return h.in_handler; }).value_or(false)) {
        marked_in_handler.fetch_add(1);
      }
    };
    const RejectionDelta counted("idle_timeout");
    const Connection conn = connect(context, true);
    Bytes requests;
    for (int i = 0; i < c.requests; ++i) requests.insert(requests.end(), kRequest.begin(), kRequest.end());
    const auto sent = std::chrono::steady_clock::now();
    send(conn, requests);
    ASSERT_TRUE(wait_until_ended(*context, conn.id));
    const auto lasted = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(calls_.load(), c.requests);
    EXPECT_EQ(marked_in_handler.load(), c.requests);
    EXPECT_EQ(counted.count(), 1u);
    // The last request was read as the handler before it ended: idle for the limit after that,
    // noticed at a tick (1 s) once its own handler has ended.
    EXPECT_GE(lasted, c.requests * hold_);
    EXPECT_LT(lasted, c.requests * hold_ + 2500ms);
  }
  on_handler_ = nullptr;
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

// A client that answers every keepalive ping at once, reading its socket all the while. The
// server's frames here are small unmasked Binary messages; a ping's payload is the type byte 4,
// the u32 index 0 and the u64 time, and the answer echoes that time in a Pong (index 1), laid
// out by hand.
class PingAnswerer {
 public:
  PingAnswerer(int fd, bool answer) : fd_(fd), answer_(answer), thread_([this] { run(); }) {}
  ~PingAnswerer() {
    stop_ = true;
    thread_.join();
  }
  int pings() const { return pings_.load(); }

 private:
  void run() {
    Bytes got;
    std::uint8_t buffer[4096];
    while (!stop_.load()) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
        std::this_thread::sleep_for(5ms);
        continue;
      }
      got.insert(got.end(), buffer, buffer + n);
      while (got.size() >= 2 && got.size() >= 2u + (got[1] & 0x7F)) {
        const std::size_t length = got[1] & 0x7F;
        if (length >= 126) return;  // no frame that long is sent here
        const Bytes payload(got.begin() + 2, got.begin() + 2 + static_cast<std::ptrdiff_t>(length));
        got.erase(got.begin(), got.begin() + 2 + static_cast<std::ptrdiff_t>(length));
        if (payload.size() == 13 && payload[0] == 0x04 && payload[1] == 0) {
          ++pings_;
          if (!answer_) continue;
          Bytes pong = {0x04, 1, 0, 0, 0};
          pong.insert(pong.end(), payload.begin() + 5, payload.end());  // the echo
          pong.insert(pong.end(), payload.begin() + 5, payload.end());  // the time
          const Bytes frame = client_frame(0x82, pong);
          if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return;
        }
      }
    }
  }

  int fd_;
  bool answer_;
  std::atomic<int> pings_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Pings every 100 ms, unanswered for 300 ms is a timeout. A handler keeps the read loop away
// from the client's answers for far longer than that: a client that answered at once is not
// blamed for answers the relay did not read, while a client that does not answer is still
// closed, at once without a handler and as soon as the reading has caught up with one.
TEST_F(EngineTest, TheKeepaliveBlamesNoClientForAnswersTheRelayHasNotRead) {
  struct Case {
    const char* name;
    bool answers;
    std::chrono::milliseconds handler;  // 0: no request, so no handler
    bool closed;
  };
  const Case cases[] = {
      {"answers while a handler runs", true, 2000ms, false},
      {"silent, no handler", false, 0ms, true},
      {"silent while a handler runs", false, 1500ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ServerConfig config;
    auto context = make_context(config);
    context->timings.keepalive_interval = 100ms;
    context->timings.keepalive_timeout = 300ms;
    hold_ = c.handler;
    log::CaptureForTest capture;
    const Connection conn = connect(context, true);
    PingAnswerer answerer(conn.fd, c.answers);
    const auto start = std::chrono::steady_clock::now();
    if (c.handler > 0ms) send(conn, kRequest);
    const auto watch_for = std::max<std::chrono::milliseconds>(c.handler, 500ms) + 700ms;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - start < watch_for) {
      ended = !context->tables->clients.with_shared(conn.id, [](const ClientHandle&) { return true; });
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(answerer.pings(), 1);
    EXPECT_EQ(ended, c.closed);
    EXPECT_EQ(capture.contains(log::Level::Debug, "Keepalive timeout, disconnecting peer"), c.closed);
    if (c.closed && c.handler > 0ms) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, c.handler);
    }
    if (!c.closed) {
      context->tables->clients.with(conn.id, [](ClientHandle& h) { h.outbound.outbox->cancel_token().cancel(); });
    }
    EXPECT_TRUE(wait_until_ended(*context, conn.id));
  }
}

// The connection's outbox as others fill it and as the engine reads on: frames other
// connections queue for the client are 16 KiB Binary messages numbered in their first four
// bytes; the client's relay packets are served at once and each acknowledged by a one-byte
// frame of its own.
class OwnRoomTest : public EngineTest {
 protected:
  static constexpr std::size_t kOtherFrame = 16384;
  static constexpr std::uint8_t kAck = 0xAC;

  static protocol::WsMessage other_frame(std::uint32_t n) {
    Bytes payload(kOtherFrame, 0x5A);
    for (std::size_t k = 0; k < 4; ++k) payload[k] = static_cast<std::uint8_t>(n >> (8 * k));
    return protocol::WsMessage::binary(std::move(payload));
  }
  static std::uint32_t number_of(const Bytes& payload) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) n |= static_cast<std::uint32_t>(payload[k]) << (8 * k);
    return n;
  }
  static Bytes packets(std::size_t count) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
      const Bytes frame = client_frame(0x82, Bytes{0x02, static_cast<std::uint8_t>(i)});
      out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
  }

  std::shared_ptr<SessionContext> relay_context(std::chrono::milliseconds writer_timeout) {
    config::ServerConfig config;
    config.rate_limit_bps = 1ull << 40;  // no throttling
    auto context = make_context(config);
    context->timings.writer_timeout = writer_timeout;
    context->handlers.relay_now = [this](const ClientId&, ByteView, Outbox& own) {
      const int n = ++relayed_;
      if (on_relay_) on_relay_(n, own);
      (void)try_send_own_frame(own, protocol::WsMessage::binary(Bytes{kAck}));
      most_queued_ = std::max(most_queued_.load(), own.size());
      return RelayNow{true, nullptr, 0};
    };
    context->handlers.salvage = [this](IdentityKey, std::vector<OutboundItem> on_the_way, OutboundReceiver receiver,
                                       std::shared_ptr<void>) -> asio::awaitable<std::vector<OutboundItem>> {
      if (salvage_delay_ > 0ms) {
        asio::steady_timer delay(co_await asio::this_coro::executor, salvage_delay_);
        co_await delay.async_wait(asio::use_awaitable);
      }
      receiver.close();
      std::vector<OutboundItem> items = receiver.drain();
      std::lock_guard lock(mutex_);
      for (OutboundItem& item : items) {
        if (item.message.data.size() == kOtherFrame) salvaged_.push_back(number_of(item.message.data));
      }
      salvaged_done_ = true;
      co_return on_the_way;
    };
    return context;
  }

  std::shared_ptr<Outbox> outbox_of(const SessionContext& context, const ClientId& id) {
    return context.tables->clients.with_shared(id, [](const ClientHandle& h) { return h.outbound.outbox; }).value();
  }

  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }

  std::vector<std::uint32_t> salvaged() {
    std::lock_guard lock(mutex_);
    return salvaged_;
  }

  // What the client can still read once the connection has ended: the whole server frames
  // (first header byte, payload) up to the end of the stream.
  static std::vector<std::pair<std::uint8_t, Bytes>> frames_left_for(const Connection& c) {
    Bytes in;
    std::uint8_t chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.insert(in.end(), chunk, chunk + n);
    }
    std::vector<std::pair<std::uint8_t, Bytes>> frames;
    std::size_t at = 0;
    while (in.size() - at >= 2) {
      std::size_t len = in[at + 1] & 0x7F;
      std::size_t head = 2;
      if (len == 126) {
        if (in.size() - at < 4) break;
        len = (std::size_t{in[at + 2]} << 8) | in[at + 3];
        head = 4;
      } else if (len == 127) {
        break;  // no frame here is that large
      }
      if (in.size() - at < head + len) break;  // cut off: its whole copy went to the salvage
      frames.emplace_back(in[at], Bytes(in.begin() + at + head, in.begin() + at + head + len));
      at += head + len;
    }
    return frames;
  }

  std::atomic<int> relayed_{0};
  std::atomic<std::size_t> most_queued_{0};
  std::function<void(int n, Outbox& own)> on_relay_;
  std::chrono::milliseconds salvage_delay_{0};
  std::mutex mutex_;
  std::vector<std::uint32_t> salvaged_;
  bool salvaged_done_ = false;
};

// Other connections keep a client's queue full (256 frames) and its socket takes nothing
// more. The client's packets are still read and answered. Once it has sent more than its
// own-frame room can answer without its reading, reading stops with the queue bounded (at most
// 256 + 32 frames); the writer's stall check ends the connection; every frame of the others
// reaches the client's socket or the salvage, once and in order.
TEST_F(OwnRoomTest, AQueueFullOfOthersFramesStopsNoReadingUntilTheClientsOwnRepliesWouldNotFit) {
  const RejectionDelta writer_stall("writer_stall");
  const RejectionDelta slow_consumer("slow_consumer");
  auto context = relay_context(1500ms);
  const Connection c = connect(context, true, {}, IdentityKey{});
  const std::shared_ptr<Outbox> outbox = outbox_of(*context, c.id);
  const OutboundSender others{outbox, outbox->cancel_token()};
  std::uint32_t queued = 0;
  for (int i = 0; i < 10000 && outbox->size() < kOutboundQueueCapacity; ++i) {
    if (!try_send_or_shed(others, other_frame(queued))) ++queued;
  }
  ASSERT_EQ(outbox->size(), kOutboundQueueCapacity);

  send(c, packets(20));
  EXPECT_TRUE(wait_for([this] { return relayed_ == 20; })) << relayed_ << " of 20 packets read";

  send(c, packets(1000));
  ASSERT_TRUE(wait_until_ended(*context, c.id));
  EXPECT_LT(relayed_, 1020);
  EXPECT_LE(most_queued_, kOutboundQueueCapacity + 32u);
  EXPECT_EQ(writer_stall.count(), 1u);
  EXPECT_EQ(slow_consumer.count(), 0u);
  ASSERT_TRUE(wait_for([this] {
    std::lock_guard lock(mutex_);
    return salvaged_done_;
  }));
  std::vector<std::uint32_t> seen;
  for (const auto& [first, payload] : frames_left_for(c)) {
    if (payload.size() == kOtherFrame) seen.push_back(number_of(payload));
  }
  const std::vector<std::uint32_t> kept = salvaged();
  EXPECT_FALSE(kept.empty());
  seen.insert(seen.end(), kept.begin(), kept.end());
  std::vector<std::uint32_t> all(queued);
  for (std::uint32_t i = 0; i < queued; ++i) all[i] = i;
  EXPECT_EQ(seen, all);
}

// The connection is cancelled while it handles a packet, with 200 frames just queued for it
// and room in its socket: it writes none of them and the salvage gets them all.
TEST_F(OwnRoomTest, ACancelledConnectionWritesNothingMoreAndItsQueueIsSalvaged) {
  auto context = relay_context(30s);
  on_relay_ = [](int n, Outbox& own) {
    if (n != 1) return;
    for (std::uint32_t i = 0; i < 200; ++i) ASSERT_TRUE(try_send_frame(own, other_frame(i)));
    own.cancel_token().cancel();
  };
  const Connection c = connect(context, true, {}, IdentityKey{});
  send(c, packets(2));
  ASSERT_TRUE(wait_until_ended(*context, c.id));
  ASSERT_TRUE(wait_for([this] {
    std::lock_guard lock(mutex_);
    return salvaged_done_;
  }));
  EXPECT_EQ(relayed_, 1);
  for (const auto& [first, payload] : frames_left_for(c)) EXPECT_EQ(first, 0x88) << "a frame written after the cancellation";
  std::vector<std::uint32_t> all(200);
  for (std::uint32_t i = 0; i < 200; ++i) all[i] = i;
  EXPECT_EQ(salvaged(), all);
}

// The cancellation comes between two of the loop's passes, ahead of the flush request it
// schedules: in the same pass another connection cuts this one and then this one's socket,
// whose writer was blocked, takes bytes again. It writes none of its frames and the salvage
// gets them all.
TEST_F(OwnRoomTest, ACancelledConnectionWhoseSocketTakesBytesAgainWritesNothingMore) {
  auto context = relay_context(30s);
  std::shared_ptr<Outbox> victim;
  on_relay_ = [&victim](int n, Outbox&) {
    if (n == 1) victim->cancel_token().cancel();
  };
  const Connection c = connect(
      context, true,
      [](int server_fd, int) {
        // Nothing the engine writes gets out until the client reads.
        for (std::size_t chunk : {std::size_t{4096}, std::size_t{1}}) {
          const Bytes filler(chunk, 0);
          while (::send(server_fd, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
          }
        }
      },
      IdentityKey{});
  const Connection cutter = connect(context, true);
  victim = outbox_of(*context, c.id);
  constexpr std::uint32_t kFrames = 40;
  for (std::uint32_t i = 0; i < kFrames; ++i) ASSERT_TRUE(try_send_frame(*victim, other_frame(i)));
  // The writer has found the socket full and waits for room.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(victim->size(), kFrames);

  std::promise<std::size_t> drained;
  asio::post(loop_, [&] {
    // Both readinesses arrive in this order before the loop's next pass: the cutter's packet,
    // then room in the victim's socket (everything waiting there is read).
    send(cutter, packets(1));
    std::size_t bytes = 0;
    std::uint8_t chunk[65536];
    for (ssize_t n; (n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) bytes += static_cast<std::size_t>(n);
    drained.set_value(bytes);
  });
  EXPECT_GT(drained.get_future().get(), 0u);
  ASSERT_TRUE(wait_until_ended(*context, c.id));
  ASSERT_TRUE(wait_for([this] {
    std::lock_guard lock(mutex_);
    return salvaged_done_;
  }));
  EXPECT_EQ(relayed_, 1);
  Bytes after;
  std::uint8_t chunk[65536];
  for (ssize_t n; (n = ::recv(c.fd, chunk, sizeof chunk, 0)) > 0;) after.insert(after.end(), chunk, chunk + n);
  EXPECT_LE(after.size(), 2u) << "bytes written after the cancellation";
  std::vector<std::uint32_t> all(kFrames);
  for (std::uint32_t i = 0; i < kFrames; ++i) all[i] = i;
  EXPECT_EQ(salvaged(), all);
}

// The loop refuses to watch the socket for room while the read batch makes room for replies
// (the descriptor it watches is swapped for a file epoll does not take, and the socket is
// already full): the read loop ends there and stays ended. Its later cancellation finds no
// reading connection to close, and nothing more of what the client sent is handled.
TEST_F(OwnRoomTest, AWatchRefusedWhileMakingRoomForRepliesEndsTheReadLoopForGood) {
  auto context = relay_context(30s);
  salvage_delay_ = 300ms;  // the close path waits meanwhile: the cancellation is served first
  int watched = -1;
  on_relay_ = [&watched](int n, Outbox& own) {
    if (n != 1) return;
    for (std::uint32_t i = 0; i < kOutboundQueueCapacity; ++i) ASSERT_TRUE(try_send_frame(own, other_frame(i)));
    const int not_a_socket = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(not_a_socket, 0);
    ASSERT_EQ(::dup2(not_a_socket, watched), watched);
    ::close(not_a_socket);
  };
  log::CaptureForTest capture;
  const Connection c = connect(
      context, true,
      [](int server_fd, int client_fd) {
        // The way back is full before the engine starts: nothing it writes gets out. The
        // client's packets wait in the socket.
        for (std::size_t chunk : {std::size_t{4096}, std::size_t{1}}) {
          const Bytes filler(chunk, 0);
          while (::send(server_fd, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
          }
        }
        const Bytes input = packets(3);
        ASSERT_EQ(::send(client_fd, input.data(), input.size(), 0), static_cast<ssize_t>(input.size()));
      },
      IdentityKey{}, &watched);
  ASSERT_TRUE(wait_until_ended(*context, c.id));
  ASSERT_TRUE(wait_for([this] {
    std::lock_guard lock(mutex_);
    return salvaged_done_;
  }));
  EXPECT_EQ(relayed_, 1);
  EXPECT_TRUE(capture.contains(log::Level::Debug, "WebSocket error: the socket cannot be watched"));
  EXPECT_FALSE(capture.contains(log::Level::Debug, "Connection " + c.tag + " closed by server"));
  std::vector<std::uint32_t> all(kOutboundQueueCapacity);
  for (std::uint32_t i = 0; i < kOutboundQueueCapacity; ++i) all[i] = i;
  EXPECT_EQ(salvaged(), all);
}

}  // namespace
}  // namespace morvi::sessions
