// The writer and keepalive tasks: their timing decisions on a clock the test moves by hand
// (stall check, answer limit, interval jitter), and the writer's endings over a scripted
// stream (Close written, failed, stalled and cancelled writes, and what survives each).
#include "sessions/connection_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "metrics/metrics.hpp"
#include "protocol/unified_frame.hpp"

namespace morvi::sessions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

double rejections(const std::string& reason) {
  const std::string text = metrics::gather_text();
  const std::string key = "morvi_rejections_total{reason=\"" + reason + "\"} ";
  const auto at = text.find(key);
  return at == std::string::npos ? 0.0 : std::stod(text.substr(at + key.size()));
}

TEST(WriterSlice, IsAQuarterOfTheBudgetAndAtLeastTenMilliseconds) {
  const std::pair<nanoseconds, nanoseconds> cases[] = {
      {30s, 7500ms},       {40ms, 10ms}, {1ms, 10ms}, {41ms, nanoseconds(10'250'000)},
      {4s + 4ns, 1s + 1ns}, {1s, 250ms},
  };
  for (const auto& [budget, slice] : cases) EXPECT_EQ(writer_slice(budget), slice) << budget.count();
}

// With the 30 s budget the check runs every 7.5 s.
TEST(StallCheck, StallsOnlyAfterAWholeBudgetWithoutProgress) {
  const MonotonicInstant t0{};
  StallCheck idle(30s, 100, t0);
  EXPECT_FALSE(idle.stalled(100, t0 + 7500ms));
  EXPECT_FALSE(idle.stalled(100, t0 + 22500ms));
  EXPECT_TRUE(idle.stalled(100, t0 + 30s));

  // Progress at 7.5 s moves the start: 30 s later, not 30 s after the write began.
  StallCheck late(30s, 100, t0);
  EXPECT_FALSE(late.stalled(101, t0 + 7500ms));
  EXPECT_FALSE(late.stalled(101, t0 + 30s));
  EXPECT_FALSE(late.stalled(101, t0 + 30s + 7500ms - 1ns));
  EXPECT_TRUE(late.stalled(101, t0 + 37500ms));
}

TEST(StallCheck, AWriteThatKeepsProgressingNeverStalls) {
  const MonotonicInstant t0{};
  StallCheck slow(30s, 0, t0);
  for (int i = 1; i <= 1000; ++i) {  // one byte per 7.5 s slice for over two hours
    ASSERT_FALSE(slow.stalled(static_cast<std::uint64_t>(i), t0 + i * 7500ms));
  }
}

TEST(KeepaliveInterval, JitterSpansTwentyFiveToThirtyFiveSeconds) {
  EXPECT_EQ(keepalive_interval_for(0.0), 25'000ms);
  EXPECT_EQ(keepalive_interval_for(0.25), 27'500ms);
  EXPECT_EQ(keepalive_interval_for(std::nextafter(1.0, 0.0)), 35'000ms);
  EXPECT_EQ(keepalive_interval_for(0.00004), 25'000ms);  // 0.4 ms rounds down
  EXPECT_EQ(keepalive_interval_for(0.00006), 25'001ms);  // 0.6 ms rounds up

  milliseconds lowest = 60s, highest = 0ms;
  for (int i = 0; i < 10'000; ++i) {
    const milliseconds d = keepalive_interval(std::nullopt);
    ASSERT_GE(d, 25'000ms);
    ASSERT_LE(d, 35'000ms);
    lowest = std::min(lowest, d);
    highest = std::max(highest, d);
  }
  // A fresh draw each cycle: the samples cover the range (each bound missed with p < 1e-400).
  EXPECT_LT(lowest, 26'000ms);
  EXPECT_GT(highest, 34'000ms);
  EXPECT_EQ(keepalive_interval(1500ms), 1500ms);
}

class KeepaliveStepTest : public ::testing::Test {
 protected:
  MonotonicInstant at(milliseconds since_base) const { return clock_.base + since_base; }
  KeepaliveStep step(std::optional<MonotonicInstant> sent, MonotonicInstant now) const {
    return keepalive_step(clock_, sent, now, 60s);
  }
  PingClock clock_;
};

TEST_F(KeepaliveStepTest, WithoutAnOutstandingPingAPingIsQueued) {
  EXPECT_EQ(step(std::nullopt, at(30s)), KeepaliveStep::QueuePing);
  clock_.record_ping_written(at(1s));
  EXPECT_EQ(step(std::nullopt, at(10min)), KeepaliveStep::QueuePing);
}

TEST_F(KeepaliveStepTest, APingNotYetWrittenNeverTimesOut) {
  EXPECT_EQ(step(at(1s), at(10min)), KeepaliveStep::Wait);
  // An earlier Ping's write does not count for the one queued later.
  clock_.record_ping_written(at(500ms));
  EXPECT_EQ(step(at(1s), at(10min)), KeepaliveStep::Wait);
}

TEST_F(KeepaliveStepTest, TheAnswerLimitRunsFromTheWrite) {
  clock_.record_ping_written(at(1200ms));
  EXPECT_EQ(step(at(1s), at(61200ms)), KeepaliveStep::Wait);  // exactly 60 s: not more
  EXPECT_EQ(step(at(1s), at(61201ms)), KeepaliveStep::TimedOut);
}

TEST_F(KeepaliveStepTest, APingWrittenWithinTheMillisecondOfItsQueueingCounts) {
  clock_.record_ping_written(at(1s) + 400us);
  EXPECT_EQ(step(at(1s) + 100us, at(61s)), KeepaliveStep::Wait);
  EXPECT_EQ(step(at(1s) + 100us, at(61s) + 1ms), KeepaliveStep::TimedOut);
}

TEST(PingClockTest, PingWriteTimeNeverMovesBackwards) {
  PingClock clock;
  clock.record_ping_written(clock.base + 5s);
  clock.record_ping_written(clock.base + 2s);
  EXPECT_EQ(clock.ping_written_ms.load(), 5001u);
  EXPECT_EQ(clock.last_ping_written(), clock.base + 5s);
}

// A stream whose writes follow a script: accept everything, fail, or hang until the wait is
// cancelled. Reads never complete.
class ScriptedStream final : public ByteStream {
 public:
  enum class Mode { Accept, Fail, HangOnce, AcceptThenFail };
  ScriptedStream(asio::any_io_executor executor, Mode mode) : executor_(std::move(executor)), mode_(mode) {}

  asio::any_io_executor executor() override { return executor_; }
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t>) override {
    asio::steady_timer never(executor_, std::chrono::hours(24));
    co_await never.async_wait(asio::use_awaitable);
    co_return IoResult{asio::error::operation_aborted, 0};
  }
  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> data) override {
    ++writes;
    if (mode_ == Mode::Fail) co_return IoResult{asio::error::connection_reset, 0};
    if (mode_ == Mode::AcceptThenFail) {
      // Takes `accept_before_failing` bytes in all, then fails every write.
      if (accept_before_failing == 0) co_return IoResult{asio::error::connection_reset, 0};
      const std::size_t n = std::min(data.size(), accept_before_failing);
      accept_before_failing -= n;
      written.insert(written.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      co_return IoResult{{}, n};
    }
    if (mode_ == Mode::HangOnce) {
      mode_ = Mode::Accept;  // the writer's closing frame afterwards goes through
      asio::steady_timer never(executor_, std::chrono::hours(24));
      boost::system::error_code ec;
      co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return IoResult{asio::error::operation_aborted, 0};
    }
    written.insert(written.end(), data.begin(), data.end());
    co_return IoResult{{}, data.size()};
  }
  // A gather write that takes from every part, as the TCP stream does.
  asio::awaitable<IoResult> write_some_gather(std::span<const std::span<const std::uint8_t>> parts) override {
    Bytes joined;
    for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    co_return co_await write_some(joined);
  }
  void close() override {}

  Bytes written;
  int writes = 0;
  std::size_t accept_before_failing = 0;

 private:
  asio::any_io_executor executor_;
  Mode mode_;
};

WsMessage keepalive_ping_message() {
  return protocol::UnifiedFrame{protocol::KeepaliveMessage{protocol::keepalive::Ping{7}}}.encode();
}

asio::awaitable<void> keep_outcome(asio::awaitable<WriterOutcome> task, std::optional<WriterOutcome>* out) {
  WriterOutcome outcome = co_await std::move(task);
  out->emplace(std::move(outcome));
}

// One connection's queue, tracker and clock, and a writer run over a scripted stream.
struct WriterHarness {
  WriterHarness()
      : channel_(new_outbound_channel(std::make_shared<OutboundBudget>(1u << 30), SourceKey{})),
        tracker_(register_outbound_handle(std::make_shared<BufferBudget>(1u << 29), channel_.token, SourceKey{})) {}

  void queue(WsMessage message) { ASSERT_TRUE(try_send_frame(channel_.sender, std::move(message))); }

  // Runs the writer to its end over a stream in `mode`; `during` runs beside it.
  WriterOutcome run(ScriptedStream::Mode mode, nanoseconds budget = 30s, std::size_t accept_before_failing = 0) {
    stream_ = std::make_shared<ScriptedStream>(io_.get_executor(), mode);
    stream_->accept_before_failing = accept_before_failing;
    std::optional<WriterOutcome> outcome;
    asio::co_spawn(io_,
                   keep_outcome(run_writer(stream_, std::move(channel_.receiver), budget, channel_.token, tracker_,
                                           clock_),
                                &outcome),
                   asio::detached);
    io_.run();
    EXPECT_TRUE(outcome.has_value());
    return std::move(*outcome);
  }

  asio::io_context io_;
  OutboundChannel channel_;
  std::shared_ptr<BufferTracker> tracker_;
  std::shared_ptr<PingClock> clock_ = std::make_shared<PingClock>();
  std::shared_ptr<ScriptedStream> stream_;
};

class WriterTest : public ::testing::Test, public WriterHarness {};

TEST_F(WriterTest, ACloseIsWrittenThenTheWriterEndsLeavingLaterItemsQueued) {
  queue(WsMessage::text("a"));
  queue(ws_close());
  queue(WsMessage::binary({0x02, 1, 2}));
  WriterOutcome outcome = run(ScriptedStream::Mode::Accept);
  EXPECT_EQ(stream_->written, (Bytes{0x81, 0x01, 'a', 0x88, 0x00}));  // no second Close
  EXPECT_EQ(clock_->bytes_written.load(), 5u);
  EXPECT_TRUE(channel_.token.is_cancelled());
  EXPECT_TRUE(outcome.unsent.empty());
  auto left = outcome.receiver.try_pop();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->message.data, (Bytes{0x02, 1, 2}));
}

TEST_F(WriterTest, AClosedQueueEndsTheWriterWithAClosingFrame) {
  queue(keepalive_ping_message());
  { OutboundSender gone = std::move(channel_.sender); }  // the last sender: the queue closes once drained
  WriterOutcome outcome = run(ScriptedStream::Mode::Accept);
  Bytes expected = {0x82, 13};
  const auto ping = keepalive_ping_message().data;
  expected.insert(expected.end(), ping.begin(), ping.end());
  expected.insert(expected.end(), {0x88, 0x00});
  EXPECT_EQ(stream_->written, expected);
  EXPECT_NE(clock_->ping_written_ms.load(), 0u);  // the keepalive measures from this write
  EXPECT_TRUE(outcome.unsent.empty());
  EXPECT_EQ(tracker_->counts().write_peak, 13u);
}

struct FailCase {
  const char* name;
  WsMessage message;
  bool kept;
};

TEST_F(WriterTest, AFailedWriteKeepsOnlyARelayPacketOrControlMessage) {
  const FailCase cases[] = {
      {"relay packet", WsMessage::binary({0x02, 9}), true},
      {"control message", WsMessage::binary({0x03, 9}), true},
      {"keepalive", keepalive_ping_message(), false},
      {"signaling text", WsMessage::text("{}"), false},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriterHarness fresh;  // one writer per case
    fresh.queue(c.message);
    WriterOutcome outcome = fresh.run(ScriptedStream::Mode::Fail);
    EXPECT_TRUE(fresh.channel_.token.is_cancelled());
    EXPECT_EQ(fresh.clock_->ping_written_ms.load(), 0u);
    ASSERT_EQ(outcome.unsent.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(outcome.unsent[0].message, c.message);
      EXPECT_EQ(outcome.unsent[0].connection_hold.count(), c.message.data.size());  // still held
    }
  }
}

TEST_F(WriterTest, AWriteThatAcceptsNothingForTheBudgetStalls) {
  const double before = rejections("writer_stall");
  queue(WsMessage::binary({0x03, 1}));
  const auto started = std::chrono::steady_clock::now();
  WriterOutcome outcome = run(ScriptedStream::Mode::HangOnce, 40ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
  EXPECT_EQ(rejections("writer_stall"), before + 1);
  ASSERT_EQ(outcome.unsent.size(), 1u);
  EXPECT_EQ(outcome.unsent[0].message.data, (Bytes{0x03, 1}));
  EXPECT_EQ(stream_->written, (Bytes{0x88, 0x00}));  // the closing frame, after the stall
}

// A backlog goes out in one write, in queue order, and stops at a Close.
TEST_F(WriterTest, QueuedMessagesGoOutTogetherInOrder) {
  queue(WsMessage::binary({0x03, 1}));
  queue(WsMessage::binary({0x02, 2, 2}));
  queue(WsMessage::text("a"));
  queue(ws_close());
  queue(WsMessage::binary({0x02, 9}));
  WriterOutcome outcome = run(ScriptedStream::Mode::Accept);
  EXPECT_EQ(stream_->written, (Bytes{0x82, 0x02, 0x03, 1, 0x82, 0x03, 0x02, 2, 2, 0x81, 0x01, 'a', 0x88, 0x00}));
  EXPECT_EQ(stream_->writes, 1);
  EXPECT_TRUE(outcome.unsent.empty());
  EXPECT_EQ(tracker_->counts().write_peak, 3u);
  auto left = outcome.receiver.try_pop();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->message.data, (Bytes{0x02, 9}));
}

// A write that fails part way through a backlog: what the socket took whole was written; of
// the rest, every relay packet and control message is kept in order, the partly written one
// included, and the holds of everything else are given back.
TEST_F(WriterTest, AFailureInsideABacklogKeepsTheUnwrittenPacketsInOrder) {
  queue(WsMessage::binary({0x02, 1}));     // frame bytes 0-3: taken whole
  queue(WsMessage::binary({0x03, 2, 2}));  // 4-8: cut after one byte more
  queue(WsMessage::text("xy"));            // 9-12: signaling, not kept
  queue(WsMessage::binary({0x02, 3}));     // 13-16
  WriterOutcome outcome = run(ScriptedStream::Mode::AcceptThenFail, 30s, 6);
  EXPECT_EQ(stream_->written, (Bytes{0x82, 0x02, 0x02, 1, 0x82, 0x03}));
  ASSERT_EQ(outcome.unsent.size(), 2u);
  EXPECT_EQ(outcome.unsent[0].message.data, (Bytes{0x03, 2, 2}));
  EXPECT_EQ(outcome.unsent[1].message.data, (Bytes{0x02, 3}));
  EXPECT_EQ(outcome.unsent[0].connection_hold.count() + outcome.unsent[1].connection_hold.count(), 5u);
  EXPECT_TRUE(channel_.token.is_cancelled());
}

// A keepalive Ping inside a backlog counts as written when the write carrying it completes.
TEST_F(WriterTest, APingInsideABacklogIsRecordedAsWritten) {
  queue(WsMessage::binary({0x02, 1}));
  queue(keepalive_ping_message());
  { OutboundSender gone = std::move(channel_.sender); }
  (void)run(ScriptedStream::Mode::Accept);
  EXPECT_NE(clock_->ping_written_ms.load(), 0u);
}

asio::awaitable<void> cancel_later(CancellationToken token) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
  co_await timer.async_wait(asio::use_awaitable);
  token.cancel();
}

TEST_F(WriterTest, CancellationAbandonsAHungWriteAtOnce) {
  const double before = rejections("writer_stall");
  queue(WsMessage::binary({0x02, 5}));
  asio::co_spawn(io_, cancel_later(channel_.token), asio::detached);
  WriterOutcome outcome = run(ScriptedStream::Mode::HangOnce, 30s);  // returns long before 30 s
  EXPECT_EQ(rejections("writer_stall"), before);
  ASSERT_EQ(outcome.unsent.size(), 1u);
  EXPECT_EQ(outcome.unsent[0].message.data, (Bytes{0x02, 5}));
}

}  // namespace
}  // namespace morvi::sessions
