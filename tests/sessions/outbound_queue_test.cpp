// The send operations' outcomes, counting and cancellation, and the registry's pacing and
// buffer accounting, on a real io_context with a controllable registry clock.
#include "sessions/outbound_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <limits>
#include <thread>

#include "../support/filled_keys.hpp"
#include "metrics/metrics.hpp"

namespace morvi::sessions {
namespace {

namespace asio = boost::asio;
using morvi::testing::keyed_source;

// A clock tests move by hand.
struct ManualClock {
  std::shared_ptr<SteadyClock::time_point> now = std::make_shared<SteadyClock::time_point>(SteadyClock::now());
  OutboundRegistry::Now fn() const {
    auto p = now;
    return [p] { return *p; };
  }
  void advance(std::chrono::milliseconds d) const { *now += d; }
};

double rejections(const std::string& reason) {
  const std::string text = metrics::gather_text();
  const std::string key = "morvi_rejections_total{reason=\"" + reason + "\"} ";
  const auto at = text.find(key);
  return at == std::string::npos ? 0.0 : std::stod(text.substr(at + key.size()));
}

protocol::WsMessage binary(std::size_t n) { return protocol::WsMessage::binary(Bytes(n, 0x02)); }

// Leaves a receiver no room: its whole byte budget in one frame, or its 256 places taken.
void fill(const OutboundSender& receiver, bool by_budget) {
  if (by_budget) {
    ASSERT_TRUE(try_send_frame(receiver, binary(kConnectionBudgetBytes)).ok());
    return;
  }
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(try_send_frame(receiver, binary(10000)).ok());
}

// A receiver left no room (fill), under a relay-wide budget that is never short.
struct FullReceiver {
  explicit FullReceiver(bool by_budget) { fill(ch.sender, by_budget); }
  std::shared_ptr<OutboundBudget> budget = std::make_shared<OutboundBudget>(1u << 30);
  OutboundChannel ch = new_outbound_channel(budget, keyed_source(1));
  Outbox& outbox = *ch.sender.outbox;
};

// A connection whose queued bytes the test sets.
struct FixedBytes final : QueuedBytesSource {
  explicit FixedBytes(std::uint64_t n) : bytes(n) {}
  std::uint64_t queued_bytes() const override { return bytes; }
  std::uint64_t bytes;
};

TEST(SendError, Texts) {
  EXPECT_EQ(send_error_text(SendError::SlowConsumer), "recipient outbound queue full; disconnecting");
  EXPECT_EQ(send_error_text(SendError::Closed), "connection closed");
  EXPECT_EQ(send_error_text(SendError::Overloaded), "relay-wide outbound budget exhausted");
}

TEST(TrySendFrame, FullByteBudgetIsASlowConsumerButShedHandsBack) {
  auto budget = std::make_shared<OutboundBudget>(1u << 30);
  auto ch = new_outbound_channel(budget, keyed_source(1));
  ASSERT_TRUE(try_send_frame(ch.sender, binary(kConnectionBudgetBytes)).ok());
  EXPECT_EQ(ch.sender.outbox->queued_bytes(), kConnectionBudgetBytes);

  // try_send_or_shed neither counts nor cancels.
  const double before = rejections("slow_consumer");
  auto back = try_send_or_shed(ch.sender, protocol::WsMessage::text("x"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, protocol::WsMessage::text("x"));
  EXPECT_FALSE(ch.token.is_cancelled());
  EXPECT_EQ(rejections("slow_consumer"), before);

  auto refused = try_send_frame(ch.sender, protocol::WsMessage::binary({}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), SendError::SlowConsumer);
  EXPECT_TRUE(ch.token.is_cancelled());
  EXPECT_EQ(rejections("slow_consumer"), before + 1);
  // A cancelled connection refuses with Closed from now on.
  EXPECT_EQ(try_send_frame(ch.sender, protocol::WsMessage::binary({})).error(), SendError::Closed);
}

TEST(TrySendFrame, TheQueueHolds256ItemsWhateverTheirBytes) {
  auto budget = std::make_shared<OutboundBudget>(1u << 30);
  auto ch = new_outbound_channel(budget, keyed_source(1));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(try_send_frame(ch.sender, binary(1)).ok()) << i;
  EXPECT_EQ(try_send_frame(ch.sender, binary(1)).error(), SendError::SlowConsumer);
  EXPECT_TRUE(ch.token.is_cancelled());
  // The refused item gave its holds back: 256 bytes remain taken.
  EXPECT_EQ(ch.sender.outbox->queued_bytes(), 256u);
  EXPECT_EQ(budget->permits.available(), (1u << 30) - 256u);
}

TEST(TrySendFrame, DroppedItemsGiveBothHoldsBack) {
  auto budget = std::make_shared<OutboundBudget>(1000);
  auto ch = new_outbound_channel(budget, keyed_source(1));
  ASSERT_TRUE(try_send_frame(ch.sender, binary(600)).ok());
  EXPECT_EQ(budget->permits.available(), 400u);
  {
    auto items = ch.receiver.drain();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(budget->permits.available(), 400u);  // the drained item still holds its bytes
  }
  EXPECT_EQ(budget->permits.available(), 1000u);
  EXPECT_EQ(ch.sender.outbox->queued_bytes(), 0u);
  // A closed queue refuses with Closed and keeps no hold.
  ch.receiver.close();
  EXPECT_EQ(try_send_frame(ch.sender, binary(10)).error(), SendError::Closed);
  EXPECT_EQ(budget->permits.available(), 1000u);
}

TEST(TrySendFrame, RelayShortageShedsTheHeaviestSourceNotNecessarilyTheSender) {
  ManualClock clock;
  auto budget = std::make_shared<OutboundBudget>(1000, clock.fn());
  auto heavy = new_outbound_channel(budget, keyed_source(1));
  auto light = new_outbound_channel(budget, keyed_source(2));
  ASSERT_TRUE(try_send_frame(heavy.sender, binary(900)).ok());
  const double shed_before = rejections("outbound_shed");
  const double global_before = rejections("global_outbound");
  auto r = try_send_frame(light.sender, binary(200));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SendError::Overloaded);
  EXPECT_TRUE(heavy.token.is_cancelled());
  EXPECT_FALSE(light.token.is_cancelled());
  EXPECT_EQ(rejections("outbound_shed"), shed_before + 1);
  EXPECT_EQ(rejections("global_outbound"), global_before + 1);
  EXPECT_EQ(light.sender.outbox->queued_bytes(), 0u);
}

TEST(OutboundRegistry, OnePassPer10Ms) {
  ManualClock clock;
  OutboundRegistry registry(clock.fn());
  auto a = std::make_shared<FixedBytes>(100);
  auto b = std::make_shared<FixedBytes>(50);
  CancellationToken ta, tb;
  registry.push(a, ta, keyed_source(1));
  registry.push(b, tb, keyed_source(2));
  clock.advance(std::chrono::milliseconds(20));
  registry.shed(1, "outbound_shed");
  EXPECT_TRUE(ta.is_cancelled());
  clock.advance(std::chrono::milliseconds(9));
  registry.shed(1000, "outbound_shed");  // too soon: nothing
  EXPECT_FALSE(tb.is_cancelled());
  clock.advance(std::chrono::milliseconds(1));
  registry.shed(1000, "outbound_shed");  // a's 100 cancelled bytes do not cover 1000
  EXPECT_TRUE(tb.is_cancelled());
}

TEST(OutboundRegistry, DeadEntriesAreCompactedAtTheThreshold) {
  OutboundRegistry registry;
  CancellationToken t;
  for (int i = 0; i < 64; ++i) registry.push(std::make_shared<FixedBytes>(0), t, keyed_source(1));
  auto live = std::make_shared<FixedBytes>(0);
  registry.push(live, t, keyed_source(1));
  EXPECT_EQ(registry.live_entries(), 1u);
}

TEST(BufferTracker, ChargeMovesIntoTheBudgetAndShedsAboveTheLimit) {
  ManualClock clock;
  auto budget = std::make_shared<BufferBudget>(1000, clock.fn());
  CancellationToken t1, t2;
  auto other = register_outbound_handle(budget, t2, keyed_source(2));
  other->message_written(100);
  {
    auto tracker = register_outbound_handle(budget, t1, keyed_source(1));
    tracker->add_read(300);
    tracker->add_read(300);
    EXPECT_EQ(budget->used.load(), 700u);
    tracker->message_read(500);  // read_pending 0, read_peak 500
    EXPECT_EQ(tracker->queued_bytes(), 500u);
    EXPECT_EQ(budget->used.load(), 600u);
    tracker->message_written(400);  // 900 + 100 = 1000: at the limit, no shedding
    EXPECT_FALSE(t1.is_cancelled());
    const double before = rejections("buffer_shed");
    clock.advance(std::chrono::milliseconds(20));
    tracker->message_written(401);  // 1001 > 1000
    EXPECT_TRUE(t1.is_cancelled());
    EXPECT_FALSE(t2.is_cancelled());
    EXPECT_EQ(rejections("buffer_shed"), before + 1);
    tracker->message_written(10);  // no larger than write_peak: nothing changes
    EXPECT_EQ(budget->used.load(), 1001u);
  }
  EXPECT_EQ(budget->used.load(), 100u);
}

// Runs one coroutine to completion on a fresh io_context.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  return std::move(*out);
}

// Starts a send on `io`; its result lands in `out` once it ends.
void start_send(asio::io_context& io, asio::awaitable<Result<void, SendError>> send,
                std::optional<Result<void, SendError>>& out) {
  asio::co_spawn(io, std::move(send),
                 [&out](std::exception_ptr, Result<void, SendError> r) { out.emplace(std::move(r)); });
}

TEST(SendWithBudget, QueuesWhenThereIsRoomAndKeepsTheOriginTime) {
  auto budget = std::make_shared<OutboundBudget>(1000);
  auto ch = new_outbound_channel(budget, keyed_source(1));
  auto r = run(send_with_budget(ch.sender, binary(10), 1234, std::chrono::seconds(1)));
  ASSERT_TRUE(r.ok());
  auto items = ch.receiver.drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].origin_time, std::optional<std::uint64_t>(1234));
  EXPECT_EQ(items[0].message, binary(10));
}

TEST(SendWithBudget, RelayShortageForTheWholeTimeoutIsOverloaded) {
  auto budget = std::make_shared<OutboundBudget>(100);
  auto hog = new_outbound_channel(budget, keyed_source(1));
  ASSERT_TRUE(try_send_frame(hog.sender, binary(100)).ok());
  hog.token.cancel();  // its bytes count as relief: no further victim
  auto ch = new_outbound_channel(budget, keyed_source(2));
  const auto start = std::chrono::steady_clock::now();
  auto r = run(send_with_budget(ch.sender, binary(50), std::nullopt, std::chrono::milliseconds(600)));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SendError::Overloaded);
  EXPECT_FALSE(ch.token.is_cancelled());
  EXPECT_GE(took, std::chrono::milliseconds(590));
  EXPECT_EQ(ch.sender.outbox->queued_bytes(), 0u);
}

TEST(SendWithBudget, CancellationWhileWaitingIsClosedAtOnce) {
  auto budget = std::make_shared<OutboundBudget>(1u << 30);
  auto ch = new_outbound_channel(budget, keyed_source(1));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(try_send_frame(ch.sender, binary(1)).ok());
  asio::io_context io;
  std::optional<Result<void, SendError>> out;
  start_send(io, send_with_budget(ch.sender, binary(1), std::nullopt, std::chrono::seconds(30)), out);
  asio::steady_timer t(io, std::chrono::milliseconds(50));
  t.async_wait([&](auto) { ch.token.cancel(); });
  const auto start = std::chrono::steady_clock::now();
  io.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error(), SendError::Closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A handler waiting for room in another connection's queue, for a packet of its own
// connection, stops when its own connection is cut, whichever wait it is in, however long the
// receiver would take: that connection is torn down and salvaged only once the handler has
// ended. Nothing is queued, and the receiver, which keeps reading, is not cut.
TEST(SendWithBudget, TheSendingConnectionsCutEndsItsWaitAndSparesTheReceiver) {
  using namespace std::chrono_literals;
  for (const bool for_budget : {false, true}) {
    SCOPED_TRACE(for_budget ? "waiting for the byte budget" : "waiting for a place");
    FullReceiver full(for_budget);
    const auto& budget = full.budget;
    OutboundChannel& ch = full.ch;
    Outbox& outbox = full.outbox;
    const std::size_t queued = outbox.size();
    const std::size_t room = budget->permits.available();
    CancellationToken sending;
    asio::io_context io;
    std::optional<Result<void, SendError>> out;
    start_send(io, send_with_budget(ch.sender, binary(10), std::nullopt, 200ms, nullptr, &sending), out);
    for (int step = 0; step < 4; ++step) {
      io.run_for(50ms);
      (void)outbox.gather(100);
      (void)outbox.consume(100);
    }
    ASSERT_FALSE(out.has_value());
    sending.cancel();
    io.run_for(50ms);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->error(), SendError::Closed);
    EXPECT_FALSE(ch.token.is_cancelled());
    EXPECT_EQ(outbox.size(), queued);
    EXPECT_EQ(budget->permits.available(), room);

    // Already cut: refused before any wait.
    out.reset();
    io.restart();
    start_send(io, send_with_budget(ch.sender, binary(10), std::nullopt, 200ms, nullptr, &sending), out);
    io.run_for(10ms);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->error(), SendError::Closed);
    EXPECT_EQ(outbox.size(), queued);
  }
}

// A sender parked for a free place that the writer admits just as the deadline passes: the
// answer is the queue's. Each round frees the place from another thread within 0.1 ms of the
// deadline; whatever the timing, "queued" must mean the item is in the queue and
// SlowConsumer that it is not (a report of SlowConsumer for a queued item made callers store
// a second copy). Racing the wait against a timer got this wrong in about 1 round of 100.
TEST(SendWithBudget, TheQueueDecidesWhenRoomComesAtTheDeadline) {
  auto budget = std::make_shared<OutboundBudget>(1u << 30);
  for (int round = 0; round < 1500; ++round) {
    auto ch = new_outbound_channel(budget, keyed_source(1));
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(try_send_frame(ch.sender, binary(1)).ok());
    asio::io_context io;
    std::optional<Result<void, SendError>> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    start_send(io, send_with_budget(ch.sender, binary(7), std::nullopt, std::chrono::milliseconds(2)), out);
    // The writer takes one frame from its own thread, from 0.1 ms before to 0.1 ms after.
    std::thread writer([&] {
      const auto at = deadline + std::chrono::microseconds((round % 21) * 10 - 100);
      while (std::chrono::steady_clock::now() < at) {
      }
      (void)ch.receiver.try_pop();
    });
    io.run();
    writer.join();
    ASSERT_TRUE(out.has_value());
    const auto rest = ch.receiver.drain();
    const bool in_queue = !rest.empty() && rest.back().message == binary(7);
    if (out->ok()) {
      ASSERT_TRUE(in_queue) << round;
    } else {
      ASSERT_EQ(out->error(), SendError::SlowConsumer) << round;
      ASSERT_FALSE(in_queue) << round;
    }
  }
}

// A sender waiting for room in a receiver's queue is given up only once the receiver's writer
// has handed the socket nothing for the whole wait: a frame that takes longer to write than
// the wait (a large one at a reader's slow pace), or frames ahead of it that do, never cut a
// receiver that keeps taking bytes. Both waits follow the rule: for a place in the queue, and
// for the connection's byte budget.
TEST(SendWithBudget, TheWaitRunsOnlyWhileTheReceiversWriterMakesNoProgress) {
  using namespace std::chrono_literals;
  for (const bool for_budget : {false, true}) {
    SCOPED_TRACE(for_budget ? "waiting for the byte budget" : "waiting for a place");
    FullReceiver full(for_budget);
    OutboundChannel& ch = full.ch;
    Outbox& outbox = full.outbox;
    asio::io_context io;
    std::optional<Result<void, SendError>> out;
    start_send(io, send_with_budget(ch.sender, binary(10), std::nullopt, 200ms), out);
    // The writer takes 100 bytes of the first frame every 50 ms: never a whole frame.
    for (int step = 0; step < 20; ++step) {
      io.run_for(50ms);
      (void)outbox.gather(100);
      EXPECT_EQ(outbox.consume(100).frames, 0u);
    }
    EXPECT_FALSE(out.has_value()) << "given up after 1 s although the writer kept writing";
    EXPECT_FALSE(ch.token.is_cancelled());
    if (for_budget) {
      // The frame is wholly written: its bytes come back, and the sender's frame goes in.
      std::size_t rest = 0;
      for (const ByteView part : outbox.gather(std::numeric_limits<std::size_t>::max())) rest += part.size();
      EXPECT_EQ(outbox.consume(rest).frames, 1u);
      io.run_for(100ms);
      ASSERT_TRUE(out.has_value());
      EXPECT_TRUE(out->ok());
      continue;
    }
    // The writer stops: the sender is given up one wait later, as a slow consumer.
    const auto stopped = std::chrono::steady_clock::now();
    while (!out && std::chrono::steady_clock::now() - stopped < 2s) io.run_for(10ms);
    const auto after = std::chrono::steady_clock::now() - stopped;
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->error(), SendError::SlowConsumer);
    EXPECT_TRUE(ch.token.is_cancelled());
    EXPECT_GE(after, 150ms);
    EXPECT_LT(after, 600ms);
  }
}

// A parked sender comes before one that does not wait: try_send_frame never overtakes it,
// and the places freed go to the parked senders in the order they parked.
TEST(SendWithBudget, ParkedSendersAreAdmittedInOrderAndNeverOvertaken) {
  auto budget = std::make_shared<OutboundBudget>(1u << 30);
  auto ch = new_outbound_channel(budget, keyed_source(1));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(try_send_frame(ch.sender, binary(1)).ok());
  asio::io_context io;
  std::vector<int> done;
  for (int k = 0; k < 2; ++k) {
    asio::co_spawn(io, send_with_budget(ch.sender, binary(10 + static_cast<std::size_t>(k)), std::nullopt,
                                        std::chrono::seconds(30)),
                   [&, k](std::exception_ptr, Result<void, SendError> r) {
                     EXPECT_TRUE(r.ok());
                     done.push_back(k);
                   });
  }
  io.poll();
  ASSERT_TRUE(done.empty());
  // Room for one: the first parked sender takes it, a non-waiting send is still refused.
  (void)ch.sender.outbox->gather(1);
  (void)ch.sender.outbox->consume(3);
  EXPECT_FALSE(try_send_or_shed(ch.sender, binary(1)) == std::nullopt);
  (void)ch.sender.outbox->gather(1);
  (void)ch.sender.outbox->consume(3);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(done, (std::vector<int>{0, 1}));
  const auto rest = ch.receiver.drain();
  ASSERT_EQ(rest.size(), 256u);
  EXPECT_EQ(rest[254].message, binary(10));
  EXPECT_EQ(rest[255].message, binary(11));
}

// The connection's own frames (replies to what it read) have a room of their own beyond the
// 256 places other senders fill, and go ahead of senders parked for a place; only a full room
// makes the client a slow consumer.
TEST(TrySendOwnFrame, RepliesHaveRoomBeyondWhatOthersQueued) {
  auto budget = std::make_shared<OutboundBudget>(1u << 30);
  auto ch = new_outbound_channel(budget, keyed_source(1));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(try_send_frame(ch.sender, binary(1)).ok());
  asio::io_context io;
  std::optional<Result<void, SendError>> parked;
  start_send(io, send_with_budget(ch.sender, binary(10), std::nullopt, std::chrono::seconds(30)), parked);
  io.poll();
  ASSERT_FALSE(parked.has_value());
  const double before = rejections("slow_consumer");
  for (std::size_t i = 0; i < kOwnFrameRoom; ++i) {
    ASSERT_TRUE(try_send_own_frame(*ch.sender.outbox, websocket::ws_pong(Bytes{static_cast<std::uint8_t>(i)})).ok()) << i;
  }
  EXPECT_FALSE(ch.token.is_cancelled());
  EXPECT_EQ(rejections("slow_consumer"), before);
  EXPECT_EQ(try_send_own_frame(*ch.sender.outbox, websocket::ws_pong(Bytes{0xFF})).error(), SendError::SlowConsumer);
  EXPECT_TRUE(ch.token.is_cancelled());
  EXPECT_EQ(rejections("slow_consumer"), before + 1);
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(parked.has_value());
  ASSERT_FALSE(parked->ok());
  EXPECT_EQ(parked->error(), SendError::Closed);
  const auto queued = ch.receiver.drain();
  ASSERT_EQ(queued.size(), 256 + kOwnFrameRoom);
  for (std::size_t i = 0; i < kOwnFrameRoom; ++i) {
    EXPECT_EQ(queued[256 + i].message, websocket::ws_pong(Bytes{static_cast<std::uint8_t>(i)}));
  }
}

// What others queued may spend the connection's 16 MiB: a reply then goes out without a share
// of it, and writing or dropping it gives back only what it took.
TEST(TrySendOwnFrame, AReplyGoesOutWhenOthersSpentTheConnectionBudget) {
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "written" : "drained");
    auto budget = std::make_shared<OutboundBudget>(1u << 30);
    auto ch = new_outbound_channel(budget, keyed_source(1));
    Outbox& outbox = *ch.sender.outbox;
    ASSERT_TRUE(try_send_frame(ch.sender, binary(kConnectionBudgetBytes)).ok());
    ASSERT_TRUE(try_send_own_frame(outbox, binary(100)).ok());
    EXPECT_FALSE(ch.token.is_cancelled());
    EXPECT_EQ(outbox.queued_bytes(), kConnectionBudgetBytes);
    EXPECT_EQ(budget->permits.available(), (1u << 30) - kConnectionBudgetBytes - 100);
    if (written) {
      std::size_t bytes = 0;
      for (const ByteView part : outbox.gather(std::numeric_limits<std::size_t>::max())) bytes += part.size();
      EXPECT_EQ(outbox.consume(bytes).frames, 2u);
    } else {
      auto items = ch.receiver.drain();
      ASSERT_EQ(items.size(), 2u);
      EXPECT_EQ(items[1].connection_hold.count(), 0u);
      EXPECT_EQ(items[1].relay_hold.count(), 100u);
    }
    EXPECT_EQ(outbox.connection_budget().available(), kConnectionBudgetBytes);
    EXPECT_EQ(budget->permits.available(), 1u << 30);
  }
}

// A notice to a connection whose queue others filled neither fails nor cuts it, and takes
// none of the queue's places: it goes in at once when nobody waits for a place, and otherwise
// waits only behind the senders already parked, in the order each came, going in with the
// one ahead of it. However many notices stand in the queue, a parked sender gets the next
// place that frees.
TEST(SendNotice, ANoticeTakesNoPlaceAndWaitsOnlyBehindParkedSenders) {
  auto budget = std::make_shared<OutboundBudget>(1u << 30);
  auto ch = new_outbound_channel(budget, keyed_source(1));
  Outbox& outbox = *ch.sender.outbox;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(try_send_frame(ch.sender, binary(1)).ok());
  const double slow_before = rejections("slow_consumer");
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(send_notice(ch.sender, binary(40)).ok());
  EXPECT_EQ(outbox.size(), 556u);
  EXPECT_EQ(outbox.queued_frames(), 256u);  // the places: notices aside

  asio::io_context io;
  std::vector<int> done;
  auto park = [&](int k) {
    asio::co_spawn(io, send_with_budget(ch.sender, binary(20 + static_cast<std::size_t>(k)), std::nullopt,
                                        std::chrono::seconds(30)),
                   [&, k](std::exception_ptr, Result<void, SendError> r) {
                     EXPECT_TRUE(r.ok());
                     done.push_back(k);
                   });
    io.poll();
  };
  park(0);
  ASSERT_TRUE(send_notice(ch.sender, binary(30)).ok());
  park(1);
  ASSERT_TRUE(send_notice(ch.sender, binary(31)).ok());
  EXPECT_FALSE(ch.token.is_cancelled());
  EXPECT_EQ(rejections("slow_consumer"), slow_before);
  EXPECT_EQ(outbox.size(), 556u);
  EXPECT_EQ(budget->permits.available(), (1u << 30) - 256 - 300 * 40 - 20 - 21 - 30 - 31);

  // Frees one place at a time as the writer would: each goes to the oldest sender in line,
  // and the notice behind it follows without a place of its own.
  auto write_one = [&] {
    (void)outbox.gather(1);
    EXPECT_EQ(outbox.consume(3).frames, 1u);
  };
  write_one();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(done, (std::vector<int>{0}));
  EXPECT_EQ(outbox.size(), 557u);
  write_one();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(done, (std::vector<int>{0, 1}));
  EXPECT_EQ(outbox.queued_frames(), 256u);
  const auto rest = ch.receiver.drain();
  ASSERT_EQ(rest.size(), 558u);
  EXPECT_EQ(rest[253].message, binary(1));
  EXPECT_EQ(rest[254].message, binary(40));
  EXPECT_EQ(rest[553].message, binary(40));
  const std::vector<protocol::WsMessage> in_line{rest[554].message, rest[555].message, rest[556].message,
                                                 rest[557].message};
  EXPECT_EQ(in_line, (std::vector<protocol::WsMessage>{binary(20), binary(30), binary(21), binary(31)}));
  EXPECT_FALSE(ch.token.is_cancelled());
  EXPECT_EQ(rejections("slow_consumer"), slow_before);
}

// A sender parked for a place that gives up (no progress) lets the notice behind it go in
// at once: a notice never waits for a place, only for those that came before it.
TEST(SendNotice, ANoticeBehindASenderThatGivesUpGoesInAtOnce) {
  auto budget = std::make_shared<OutboundBudget>(1u << 30);
  auto ch = new_outbound_channel(budget, keyed_source(1));
  Outbox& outbox = *ch.sender.outbox;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(try_send_frame(ch.sender, binary(1)).ok());
  asio::io_context io;
  std::optional<Result<void, SendError>> parked;
  start_send(io, send_with_budget(ch.sender, binary(20), std::nullopt, std::chrono::milliseconds(40)), parked);
  io.poll();
  ASSERT_TRUE(send_notice(ch.sender, binary(30)).ok());
  EXPECT_EQ(outbox.size(), 256u);
  io.run_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(parked.has_value());
  EXPECT_EQ(parked->error(), SendError::SlowConsumer);
  const auto rest = ch.receiver.drain();
  ASSERT_EQ(rest.size(), 257u);
  EXPECT_EQ(rest[256].message, binary(30));
}

// Notices still in line when the queue closes (the connection ended) give both holds back,
// and queued ones when they are drained; a cancelled connection or a closed queue refuses a
// new one, and a relay-wide shortage refuses it as any send (shedding), never as a slow
// consumer. Others may have spent the connection's own budget: the notice then goes without a
// share of it.
TEST(SendNotice, RefusalsAndTheHoldsOfNoticesLeftInLine) {
  auto budget = std::make_shared<OutboundBudget>(1u << 30);
  {
    auto ch = new_outbound_channel(budget, keyed_source(1));
    Outbox& outbox = *ch.sender.outbox;
    // The queue full, with room for 10 bytes in the connection's budget.
    ASSERT_TRUE(try_send_frame(ch.sender, binary(kConnectionBudgetBytes - 265)).ok());
    for (int i = 1; i < 256; ++i) ASSERT_TRUE(try_send_frame(ch.sender, binary(1)).ok());
    ASSERT_TRUE(send_notice(ch.sender, binary(100)).ok());  // no room in the budget: no share
    // A sender parked for a place (it had its 10 bytes), and a notice in line behind it.
    asio::io_context io;
    std::optional<Result<void, SendError>> parked;
    start_send(io, send_with_budget(ch.sender, binary(10), std::nullopt, std::chrono::seconds(30)), parked);
    io.poll();
    ASSERT_TRUE(send_notice(ch.sender, binary(1000)).ok());
    EXPECT_EQ(outbox.queued_bytes(), kConnectionBudgetBytes);
    EXPECT_EQ(budget->permits.available(), (1u << 30) - kConnectionBudgetBytes - 1100);
    ch.receiver.close();
    io.run_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(parked.has_value());
    EXPECT_EQ(parked->error(), SendError::Closed);
    EXPECT_EQ(budget->permits.available(), (1u << 30) - (kConnectionBudgetBytes - 10) - 100);
    EXPECT_EQ(send_notice(ch.sender, binary(1)).error(), SendError::Closed);
    (void)ch.receiver.drain();
    EXPECT_EQ(outbox.connection_budget().available(), kConnectionBudgetBytes);
    EXPECT_EQ(budget->permits.available(), 1u << 30);
    EXPECT_FALSE(ch.token.is_cancelled());
  }
  {
    auto ch = new_outbound_channel(budget, keyed_source(1));
    ch.token.cancel();
    EXPECT_EQ(send_notice(ch.sender, binary(1)).error(), SendError::Closed);
    EXPECT_EQ(budget->permits.available(), 1u << 30);
  }
  {
    auto small = std::make_shared<OutboundBudget>(100);
    auto ch = new_outbound_channel(small, keyed_source(1));
    const double before = rejections("global_outbound");
    const double slow_before = rejections("slow_consumer");
    EXPECT_EQ(send_notice(ch.sender, binary(101)).error(), SendError::Overloaded);
    EXPECT_EQ(rejections("global_outbound"), before + 1);
    EXPECT_EQ(rejections("slow_consumer"), slow_before);
    EXPECT_EQ(ch.sender.outbox->connection_budget().available(), kConnectionBudgetBytes);
    EXPECT_EQ(small->permits.available(), 100u);
  }
}

}  // namespace
}  // namespace morvi::sessions
