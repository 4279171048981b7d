// The hand-off between loops, on real threads (these suites also run under ThreadSanitizer):
// many senders queue into one outbox while its consumer writes on another thread, and pairs
// of established connections on two event loops relay to each other, one member moving to
// the other's loop mid-stream, while connections come and go, or both pipelining long bursts
// whose acknowledgements go into their own queues while the partner's packets fill them from
// the other loop. Every frame arrives once, each sender's in order, and every byte hold comes
// back.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "net/plain_transport.hpp"
#include "protocol/unified_frame.hpp"
#include "sessions/connection_engine.hpp"
#include "sessions/connection_writer.hpp"
#include "sessions/outbound_queue.hpp"

#include "../support/engine_on_socket.hpp"

namespace morvi::sessions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A transport that keeps everything written, for a consumer on its own thread.
class Sink final : public net::Transport {
 public:
  net::IoResult read(std::span<std::uint8_t>) override { return {net::IoStatus::WouldBlock, 0, {}}; }
  net::IoResult write(std::span<const ByteView> parts) override {
    std::size_t n = 0;
    for (const ByteView& p : parts) {
      bytes.insert(bytes.end(), p.begin(), p.end());
      n += p.size();
    }
    return {net::IoStatus::Done, n, {}};
  }
  net::Readiness read_wants() const override { return net::Readiness::Readable; }
  net::Readiness write_wants() const override { return net::Readiness::Writable; }
  bool has_buffered_input() const override { return false; }
  void shutdown_write() override {}
  // With `lag`, the client acknowledges everything written but the last `lag` bytes.
  std::uint64_t written() const override { return bytes.size(); }
  std::optional<std::uint64_t> acknowledged() override {
    if (!lag) return std::nullopt;
    return bytes.size() - std::min<std::uint64_t>(*lag, bytes.size());
  }
  Bytes bytes;
  std::optional<std::uint64_t> lag;
};

// Reads unmasked server frames of 2-byte length headers out of `bytes`, whose payloads are
// `skip` bytes, the sender and the sequence number: (sender, sequence).
std::vector<std::pair<std::uint8_t, std::uint32_t>> frames_of(const Bytes& bytes, std::size_t skip = 0) {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const std::size_t len = bytes[at + 1] & 0x7F;
    const std::uint8_t* p = bytes.data() + at + 2 + skip;
    std::uint32_t seq = 0;
    std::memcpy(&seq, p + 1, sizeof seq);
    out.emplace_back(p[0], seq);
    at += 2 + len;
  }
  return out;
}

// `senders` threads queue `each` numbered frames apiece into one outbox while its writer
// writes them on this thread; with `burst` they pause after every `burst` frames, and with
// `release_when_idle` the writer gives the outbox's memory back after each pass (which does
// nothing while frames are queued). The first `noticing` senders send notices, which never
// wait and take no place, the next `waiting` senders wait for a place (send_with_budget, on an
// event loop of their own), so that notices also queue behind them. Every frame must arrive
// once, each sender's in order, and every byte hold must come back.
void senders_and_one_writer(int senders, std::uint32_t each, int burst, bool release_when_idle, int noticing = 0,
                            int waiting = 0) {
  auto budget = std::make_shared<OutboundBudget>(1u << 30);
  auto channel = new_outbound_channel(budget, SourceKey{});
  Sink sink;
  PingClock clock;
  auto tracker = register_outbound_handle(std::make_shared<BufferBudget>(1u << 29), channel.token, SourceKey{});
  ConnectionWriter writer(*channel.sender.outbox, sink, clock, *tracker);

  std::atomic<int> running{senders};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    if (s >= noticing && s < noticing + waiting) {
      threads.emplace_back([&, s] {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              for (std::uint32_t i = 0; i < each; ++i) {
                Bytes body(5);
                body[0] = static_cast<std::uint8_t>(s);
                std::memcpy(body.data() + 1, &i, sizeof i);
                auto send = send_with_budget(channel.sender, protocol::WsMessage::binary(std::move(body)), std::nullopt,
                                             std::chrono::seconds(30));
                EXPECT_TRUE((co_await std::move(send)).ok());
              }
            },
            asio::detached);
        io.run();
        running.fetch_sub(1);
      });
      continue;
    }
    threads.emplace_back([&, s] {
      for (std::uint32_t i = 0, in_burst = 0; i < each;) {
        Bytes body(5);
        body[0] = static_cast<std::uint8_t>(s);
        std::memcpy(body.data() + 1, &i, sizeof i);
        // A full queue refuses (and would cancel a real client): this sender waits instead.
        const bool queued = s < noticing
                                ? send_notice(channel.sender, protocol::WsMessage::binary(std::move(body))).ok()
                                : try_send_or_shed(channel.sender, protocol::WsMessage::binary(std::move(body))) == std::nullopt;
        if (queued) {
          ++i;
          if (burst > 0 && ++in_burst == static_cast<std::uint32_t>(burst)) {
            in_burst = 0;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        } else {
          std::this_thread::yield();
        }
      }
      running.fetch_sub(1);
    });
  }
  while (running.load() > 0 || channel.sender.outbox->size() > 0) {
    channel.sender.outbox->begin_flush();
    ASSERT_NE(writer.flush(1 << 16), ConnectionWriter::State::Ended);
    if (release_when_idle) channel.sender.outbox->release_idle_memory();
  }
  for (std::thread& t : threads) t.join();

  std::vector<std::uint32_t> next(static_cast<std::size_t>(senders), 0);
  for (const auto& [sender, seq] : frames_of(sink.bytes)) {
    ASSERT_LT(sender, senders);
    ASSERT_EQ(seq, next[sender]) << int(sender);
    ++next[sender];
  }
  for (int s = 0; s < senders; ++s) EXPECT_EQ(next[static_cast<std::size_t>(s)], each);
  EXPECT_EQ(budget->permits.available(), 1u << 30);
  EXPECT_EQ(channel.sender.outbox->queued_bytes(), 0u);
}

TEST(OutboxConcurrency, ManySendersOneWriterEveryFrameOnceInOrder) { senders_and_one_writer(4, 3000, 0, false); }

// The entry ring grows from a few slots under the senders' bursts and is given back whenever
// the queue runs empty between them, while the writer reads slots it counted before a growth
// moved them.
TEST(OutboxConcurrency, TheEntryRingGrowsAndIsGivenBackUnderSenders) { senders_and_one_writer(3, 2000, 40, true); }

// Notices from two senders go in beside a queue that two others fill, one of which waits for
// its places, so that notices also wait in line behind it while the writer takes frames: each
// notice is written once, in its sender's order.
TEST(OutboxConcurrency, NoticesInLineAmongSendersEveryFrameOnceInOrder) {
  senders_and_one_writer(4, 3000, 0, false, 2, 1);
}

// The writer keeps the relay packets it writes (sender 2's frames start with the relay type
// byte) until the client acknowledges them, in chunks that senders on other threads go on
// filling: a chunk with kept frames is neither reused nor given back while they wait, and
// is given back when the connection goes quiet once the client has them. At the cut, the
// kept frames the client has not acknowledged come back whole and in order.
TEST(OutboxConcurrency, KeptFramesUnderSendersComeBackWholeAtTheCut) {
  constexpr int kSenders = 4;
  constexpr std::uint32_t kEach = 3000;
  constexpr std::uint64_t kLag = 3000;
  auto budget = std::make_shared<OutboundBudget>(1u << 30);
  auto channel = new_outbound_channel(budget, SourceKey{});
  Sink sink;
  sink.lag = kLag;
  PingClock clock;
  auto tracker = register_outbound_handle(std::make_shared<BufferBudget>(1u << 29), channel.token, SourceKey{});
  ConnectionWriter writer(*channel.sender.outbox, sink, clock, *tracker);
  writer.keep_sent();

  std::atomic<int> running{kSenders};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (std::uint32_t i = 0, in_burst = 0; i < kEach;) {
        Bytes body(5);
        body[0] = static_cast<std::uint8_t>(s);
        std::memcpy(body.data() + 1, &i, sizeof i);
        if (try_send_or_shed(channel.sender, protocol::WsMessage::binary(std::move(body))) == std::nullopt) {
          ++i;
          if (++in_burst == 40) {
            in_burst = 0;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        } else {
          std::this_thread::yield();
        }
      }
      running.fetch_sub(1);
    });
  }
  for (int pass = 0; running.load() > 0 || channel.sender.outbox->size() > 0; ++pass) {
    channel.sender.outbox->begin_flush();
    ASSERT_NE(writer.flush(1 << 16), ConnectionWriter::State::Ended);
    if (pass % 8 == 0) (void)writer.release_idle_memory();
  }
  for (std::thread& t : threads) t.join();
  // The stream ends with a few relay packets, which the client has not acknowledged.
  constexpr std::uint32_t kLast = 8;
  for (std::uint32_t i = kEach; i < kEach + kLast; ++i) {
    Bytes body(5);
    body[0] = protocol::kFrameRelay;
    std::memcpy(body.data() + 1, &i, sizeof i);
    ASSERT_EQ(try_send_or_shed(channel.sender, protocol::WsMessage::binary(std::move(body))), std::nullopt);
  }
  channel.sender.outbox->begin_flush();
  ASSERT_EQ(writer.flush(1 << 16), ConnectionWriter::State::Idle);

  // Every frame went out once, each sender's in order; the relay packets that end in the
  // last kLag bytes are the ones the client may not have.
  std::vector<Bytes> unacknowledged;
  std::vector<std::uint32_t> next(kSenders, 0);
  for (std::size_t at = 0; at + 2 <= sink.bytes.size();) {
    const std::size_t len = sink.bytes[at + 1] & 0x7F;
    const Bytes body(sink.bytes.begin() + static_cast<std::ptrdiff_t>(at + 2),
                     sink.bytes.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
    at += 2 + len;
    std::uint32_t seq = 0;
    std::memcpy(&seq, body.data() + 1, sizeof seq);
    ASSERT_LT(body[0], kSenders);
    ASSERT_EQ(seq, next[body[0]]) << int(body[0]);
    ++next[body[0]];
    if (body[0] == protocol::kFrameRelay && at > sink.bytes.size() - kLag) unacknowledged.push_back(body);
  }
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], s == protocol::kFrameRelay ? kEach + kLast : kEach);
  ASSERT_GE(unacknowledged.size(), kLast);
  const ConnectionWriter::OnTheWay on_the_way = writer.take_on_the_way();
  ASSERT_EQ(on_the_way.frames.size(), unacknowledged.size());
  for (std::size_t i = 0; i < unacknowledged.size(); ++i) {
    EXPECT_EQ(on_the_way.frames[i].message, protocol::WsMessage::binary(unacknowledged[i])) << i;
  }
  EXPECT_EQ(budget->permits.available(), 1u << 30);
}

// Handlers wait for room in a full queue on their own loops, each for its own connection,
// while another thread cuts those connections one by one and the receiver's writer keeps
// taking bytes: each wait ends with its connection's cut (Closed), queues nothing, and every
// byte hold comes back.
TEST(OutboxConcurrency, SendersCutFromAnotherThreadStopWaitingForRoom) {
  constexpr int kWaiters = 8;
  auto budget = std::make_shared<OutboundBudget>(1u << 30);
  auto channel = new_outbound_channel(budget, SourceKey{});
  Outbox& outbox = *channel.sender.outbox;
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(try_send_frame(channel.sender, protocol::WsMessage::binary(Bytes(10000, 1))).ok());
  }
  const std::size_t room = budget->permits.available();
  std::vector<CancellationToken> senders(kWaiters);
  std::atomic<int> closed{0};
  std::vector<std::thread> loops;
  for (int w = 0; w < kWaiters; ++w) {
    loops.emplace_back([&, w] {
      asio::io_context io;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto send = send_with_budget(channel.sender, protocol::WsMessage::binary(Bytes(10, 2)), std::nullopt,
                                         std::chrono::seconds(30), nullptr, &senders[static_cast<std::size_t>(w)]);
            const auto sent = co_await std::move(send);
            EXPECT_FALSE(sent.ok());
            if (!sent.ok() && sent.error() == SendError::Closed) closed.fetch_add(1);
          },
          asio::detached);
      io.run();
    });
  }
  std::thread cutter([&] {
    for (CancellationToken& token : senders) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      token.cancel();
    }
  });
  // The receiver keeps reading, a little at a time: never a whole frame, never a place.
  while (closed.load() < kWaiters) {
    (void)outbox.gather(10);
    (void)outbox.consume(10);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  cutter.join();
  for (std::thread& t : loops) t.join();
  EXPECT_FALSE(channel.token.is_cancelled());
  EXPECT_EQ(outbox.size(), 256u);
  EXPECT_EQ(budget->permits.available(), room);
}

// Two loops on two threads. Connections register on either loop; the test's relay path sends
// every Binary message a client sends to its partner's outbox, whichever loop that is on.
class CrossLoopConcurrency : public ::testing::Test {
 protected:
  CrossLoopConcurrency() {
    auto config = std::make_shared<config::ServerConfig>();
    config->rate_limit_bps = 1ull << 40;
    context_ = std::make_shared<SessionContext>();
    context_->config = config;
    context_->tables = std::make_shared<SessionTables>(1u << 30, 1u << 29);
    context_->timings.keepalive_interval = std::chrono::milliseconds(3600'000);
    // As the relay does: the synchronous path queues when the partner has room right now and
    // declines otherwise; the awaited path then waits for room (never a slow-consumer refusal
    // for a burst, which a queue of 256 frames would otherwise meet).
    context_->handlers.relay_now = [this](const ClientId& from, ByteView message, Outbox& own) -> RelayNow {
      const std::optional<ClientId> to = partner_of(from);
      if (!to) return {true};  // partner gone: dropped
      const MessageCopy frame(message);
      RelayNow served{true};  // a partner not registered (any more): dropped
      (void)context_->tables->clients.with_shared(*to, [&](const ClientHandle& h) {
        Outbox& receiver = *h.outbound.outbox;
        if (!try_queue_now(receiver, frame, message.size())) {
          served.served = false;
          return;
        }
        served = {true, receiver.home(), reinterpret_cast<std::uintptr_t>(&receiver)};
      });
      if (served.served && acknowledge_) acknowledge(own, message);
      return served;
    };
    context_->handlers.relay = [this](ClientId from, protocol::RelayPacket packet) -> asio::awaitable<HandlerResult> {
      const std::optional<ClientId> to = partner_of(from);
      if (!to) co_return HandlerResult();
      auto sender = context_->tables->clients.with_shared(*to, [](const ClientHandle& h) { return h.outbound; });
      if (!sender) co_return HandlerResult();
      // Named first: g++ 12 destroys a non-trivial temporary inside co_await twice.
      protocol::WsMessage message = protocol::UnifiedFrame{std::move(packet)}.encode();
      const Bytes relayed = message.data;
      auto send = send_with_budget(*sender, std::move(message), std::nullopt, std::chrono::seconds(5));
      auto sent = co_await std::move(send);
      EXPECT_TRUE(sent.ok());
      if (acknowledge_) {
        auto own = context_->tables->clients.with_shared(from, [](const ClientHandle& h) { return h.outbound; });
        if (own) acknowledge(*own->outbox, relayed);
      }
      co_return HandlerResult();
    };
    for (auto& loop : loops_) {
      guards_.emplace_back(asio::make_work_guard(loop));
      threads_.emplace_back([&loop] { loop.run(); });
    }
  }
  ~CrossLoopConcurrency() override {
    guards_.clear();
    for (auto& loop : loops_) loop.stop();
    for (std::thread& t : threads_) t.join();
  }

  // The frame of a relayed Binary message (under 126 bytes), written straight into the
  // receiver's queue.
  class MessageCopy final : public FrameSource {
   public:
    explicit MessageCopy(ByteView message) : message_(message) {}
    std::size_t wire_size() const override { return 2 + message_.size(); }
    protocol::WsMessageKind kind() const override { return protocol::WsMessageKind::Binary; }
    std::size_t write_to(std::uint8_t* out) const override {
      out[0] = 0x82;
      out[1] = static_cast<std::uint8_t>(message_.size());
      std::memcpy(out + 2, message_.data(), message_.size());
      return 2;
    }

   private:
    ByteView message_;
  };

  // The acknowledgement of a relayed packet, to its sender: 0x03, then the packet's sender
  // and sequence number.
  static void acknowledge(Outbox& own, ByteView message) {
    Bytes ack = {0x03};
    ack.insert(ack.end(), message.begin() + 43, message.begin() + 48);
    const MessageCopy frame(ack);
    EXPECT_TRUE(try_send_own_frame(own, frame, ack.size()).ok());
  }

  struct Client {
    ClientId id{};
    int fd = -1;  // the client's end
  };

  // A registered connection on loop `which`; the client's end of its socket pair comes back.
  Client connect(int which) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Client client{draw_client_id(), fds[0]};
    asio::io_context& loop = loops_[static_cast<std::size_t>(which)];
    std::promise<void> ready;
    asio::post(loop, [&, fd = fds[1]] {
      morvi::testing::start_engine_on_socket(loop, fd, client.id, context_);
      ready.set_value();
    });
    ready.get_future().wait();
    return client;
  }

  const void* home_of(const Client& c) {
    return context_->tables->clients.with_shared(c.id, [](const ClientHandle& h) { return h.outbound.outbox->home(); })
        .value_or(nullptr);
  }

  std::optional<ClientId> partner_of(const ClientId& from) {
    std::lock_guard lock(partners_mutex_);
    auto it = partners_.find(from);
    if (it == partners_.end()) return std::nullopt;
    return it->second;
  }

  void partner(const Client& a, const Client& b) {
    std::lock_guard lock(partners_mutex_);
    partners_[a.id] = b.id;
    partners_[b.id] = a.id;
  }

  // A relay packet (type byte, 42-byte header with a 5-byte length) whose payload is the
  // sender and a sequence number.
  static constexpr std::size_t kBody = 1 + 42 + 5;
  static void send_masked(int fd, std::uint8_t sender, std::uint32_t seq) {
    std::uint8_t frame[2 + 4 + kBody] = {0x82, 0x80 | kBody, 1, 2, 3, 4};
    std::uint8_t body[kBody] = {0x02};
    body[35] = 5;  // payload length, little-endian
    body[43] = sender;
    std::memcpy(body + 44, &seq, sizeof seq);
    for (std::size_t i = 0; i < kBody; ++i) frame[6 + i] = body[i] ^ frame[2 + (i % 4)];
    ASSERT_EQ(::send(fd, frame, sizeof frame, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof frame));
  }

  // Reads `count` relayed frames from the client's end, or fewer when the stream ends.
  static std::vector<std::pair<std::uint8_t, std::uint32_t>> receive(int fd, std::size_t count) {
    Bytes bytes;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (bytes.size() < count * (2 + kBody)) {
      std::uint8_t buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      bytes.insert(bytes.end(), buf, buf + n);
    }
    return frames_of(bytes, 43);
  }

  std::shared_ptr<SessionContext> context_;
  std::array<asio::io_context, 2> loops_{asio::io_context(1), asio::io_context(1)};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::mutex partners_mutex_;
  std::map<ClientId, ClientId> partners_;
  bool acknowledge_ = false;  // set before any connection exists
};

TEST_F(CrossLoopConcurrency, PairsRelayAcrossLoopsWhileConnectionsComeAndGo) {
  constexpr std::uint32_t kPackets = 400;
  for (int round = 0; round < 4; ++round) {
    // Two pairs, each with one member on each loop, relaying both ways at once.
    Client a = connect(0), b = connect(1), c = connect(1), d = connect(0);
    partner(a, b);
    partner(c, d);
    // A third connection comes and goes meanwhile.
    Client passer = connect(round % 2);
    const Client members[] = {a, b, c, d};
    std::vector<std::thread> senders;
    for (std::uint8_t m = 0; m < 4; ++m) {
      senders.emplace_back([&, m] {
        for (std::uint32_t i = 0; i < kPackets; ++i) send_masked(members[m].fd, m, i);
      });
    }
    ::close(passer.fd);
    // Each member receives its partner's packets, all of them, in order.
    const std::uint8_t partner_of_member[] = {1, 0, 3, 2};
    for (std::uint8_t m = 0; m < 4; ++m) {
      const auto got = receive(members[m].fd, kPackets);
      ASSERT_EQ(got.size(), kPackets) << int(m);
      for (std::uint32_t i = 0; i < kPackets; ++i) {
        ASSERT_EQ(got[i], std::make_pair(partner_of_member[m], i)) << int(m);
      }
    }
    for (std::thread& t : senders) t.join();
    // After a run of packets to a partner on the other loop, one member moves to the other's
    // loop: a pair's packets no longer cross threads. The move follows the batch that counted
    // the run, which may end after the partner has read everything.
    for (int i = 0; i < 200 && (home_of(a) != home_of(b) || home_of(c) != home_of(d)); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(home_of(a), home_of(b));
    EXPECT_EQ(home_of(c), home_of(d));
    for (const Client& x : members) ::close(x.fd);
  }
  // Every connection leaves the table once its loop has seen the end of its stream.
  for (int i = 0; i < 500 && context_->tables->clients.size() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(context_->tables->clients.size(), 0u);
  for (int i = 0; i < 500 && context_->tables->outbound_budget->permits.available() != (1u << 30); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(context_->tables->outbound_budget->permits.available(), 1u << 30);
}

// Both members of a pair, one on each loop, pipeline 3,000 packets each and read all the
// while: the acknowledgements of a member's own packets go into its queue while the partner's
// packets fill it from the other loop. Each gets every packet of its partner and every
// acknowledgement of its own, in order, and neither is cut off.
TEST_F(CrossLoopConcurrency, BurstsBothWaysGetEveryPacketAndEveryAcknowledgement) {
  constexpr std::uint32_t kPackets = 3000;
  acknowledge_ = true;
  Client a = connect(0), b = connect(1);
  partner(a, b);
  const Client members[] = {a, b};
  std::vector<std::thread> senders;
  for (std::uint8_t m = 0; m < 2; ++m) {
    senders.emplace_back([&, m] {
      for (std::uint32_t i = 0; i < kPackets; ++i) send_masked(members[m].fd, m, i);
    });
  }
  // (sender, sequence) of the relayed packets and of the acknowledgements a member reads.
  std::vector<std::pair<std::uint8_t, std::uint32_t>> relayed[2], acked[2];
  std::vector<std::thread> readers;
  for (std::uint8_t m = 0; m < 2; ++m) {
    readers.emplace_back([&, m] {
      Bytes bytes;
      timeval tv{10, 0};
      ::setsockopt(members[m].fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::size_t at = 0;
      while (relayed[m].size() < kPackets || acked[m].size() < kPackets) {
        std::uint8_t buf[65536];
        const ssize_t n = ::recv(members[m].fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
        while (at + 2 <= bytes.size() && at + 2 + (bytes[at + 1] & 0x7F) <= bytes.size()) {
          const std::uint8_t* body = bytes.data() + at + 2;
          const bool ack = body[0] == 0x03;
          const std::uint8_t* tail = ack ? body + 1 : body + 43;
          std::uint32_t seq = 0;
          std::memcpy(&seq, tail + 1, sizeof seq);
          (ack ? acked[m] : relayed[m]).emplace_back(tail[0], seq);
          at += 2 + (bytes[at + 1] & 0x7F);
        }
      }
    });
  }
  for (std::thread& t : senders) t.join();
  for (std::thread& t : readers) t.join();
  for (std::uint8_t m = 0; m < 2; ++m) {
    ASSERT_EQ(relayed[m].size(), kPackets) << int(m);
    ASSERT_EQ(acked[m].size(), kPackets) << int(m);
    for (std::uint32_t i = 0; i < kPackets; ++i) {
      ASSERT_EQ(relayed[m][i], std::make_pair(static_cast<std::uint8_t>(1 - m), i)) << int(m);
      ASSERT_EQ(acked[m][i], std::make_pair(m, i)) << int(m);
    }
  }
  EXPECT_TRUE(context_->tables->clients.contains(a.id));
  EXPECT_TRUE(context_->tables->clients.contains(b.id));
  for (const Client& x : members) ::close(x.fd);
}

}  // namespace
}  // namespace morvi::sessions
