// The connection's writer over a scripted transport: what reaches the socket and in how many
// writes, where it stops (a Close, a failure, a full socket), what stays queued for the
// salvage with its holds, the keepalive write record and the buffer charge; and the stall
// check's timing on a clock the test moves by hand.
#include "sessions/connection_writer.hpp"

#include <gtest/gtest.h>

#include "protocol/unified_frame.hpp"
#include "sessions/outbound_queue.hpp"

namespace morvi::sessions {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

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

// A transport whose writes follow a script: take up to `room` bytes (then would block), or
// fail once `fail_after` bytes have been taken. It records every call's first bytes, so the
// tests see the retry rule (a call after WouldBlock starts where the blocked one did).
class ScriptedTransport final : public net::Transport {
 public:
  net::IoResult read(std::span<std::uint8_t>) override { return {net::IoStatus::WouldBlock, 0, {}}; }
  net::IoResult write(std::span<const ByteView> parts) override {
    ++calls;
    std::size_t offered = 0;
    for (const ByteView& part : parts) offered += part.size();
    if (offered == 0) return {net::IoStatus::Done, 0, {}};
    first_bytes.push_back(parts.front().empty() ? -1 : parts.front()[0]);
    if (fail_after && written.size() >= *fail_after) {
      return {net::IoStatus::Failed, 0, boost::system::errc::make_error_code(boost::system::errc::connection_reset)};
    }
    std::size_t limit = room;
    if (fail_after) limit = std::min(limit, *fail_after - written.size());
    if (limit == 0) return {net::IoStatus::WouldBlock, 0, {}};
    std::size_t taken = 0;
    for (const ByteView& part : parts) {
      const std::size_t n = std::min(part.size(), limit - taken);
      written.insert(written.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(n));
      taken += n;
      if (taken == limit) break;
    }
    room -= std::min(room, taken);
    return {net::IoStatus::Done, taken, {}};
  }
  net::Readiness read_wants() const override { return net::Readiness::Readable; }
  net::Readiness write_wants() const override { return net::Readiness::Writable; }
  bool has_buffered_input() const override { return false; }
  void shutdown_write() override {}

  std::size_t room = SIZE_MAX;
  std::optional<std::size_t> fail_after;
  Bytes written;
  int calls = 0;
  std::vector<int> first_bytes;
};

protocol::WsMessage keepalive_ping_message() {
  return protocol::UnifiedFrame{protocol::KeepaliveMessage{protocol::keepalive::Ping{7}}}.encode();
}

// One connection's outbox, tracker, clock and writer over a scripted transport.
class WriterTest : public ::testing::Test {
 protected:
  WriterTest()
      : budget_(std::make_shared<OutboundBudget>(1u << 30)),
        channel_(new_outbound_channel(budget_, SourceKey{})),
        tracker_(register_outbound_handle(std::make_shared<BufferBudget>(1u << 29), channel_.token, SourceKey{})),
        writer_(*channel_.sender.outbox, transport_, clock_, *tracker_) {}

  void queue(protocol::WsMessage message) { ASSERT_TRUE(try_send_frame(channel_.sender, std::move(message))); }
  std::vector<OutboundItem> left() { return channel_.receiver.drain(); }

  std::shared_ptr<OutboundBudget> budget_;
  OutboundChannel channel_;
  std::shared_ptr<BufferTracker> tracker_;
  PingClock clock_;
  ScriptedTransport transport_;
  ConnectionWriter writer_;
};

TEST_F(WriterTest, ACloseIsWrittenThenTheWriterEndsLeavingLaterFramesQueued) {
  queue(protocol::WsMessage::text("a"));
  queue(websocket::ws_close());
  queue(protocol::WsMessage::binary({0x02, 1, 2}));
  EXPECT_EQ(writer_.flush(1 << 20), ConnectionWriter::State::Ended);
  EXPECT_TRUE(writer_.close_written());
  EXPECT_EQ(transport_.written, (Bytes{0x81, 0x01, 'a', 0x88, 0x00}));
  EXPECT_EQ(clock_.bytes_written.load(), 5u);
  writer_.end();  // after a Close, no second one
  EXPECT_EQ(transport_.written.size(), 5u);
  auto rest = left();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].message, protocol::WsMessage::binary({0x02, 1, 2}));
  EXPECT_EQ(rest[0].connection_hold.count(), 3u);
}

// A backlog goes out in one write, in queue order, and stops at a Close; the buffer charge
// is the largest frame taken.
TEST_F(WriterTest, QueuedFramesGoOutTogetherInOrder) {
  queue(protocol::WsMessage::binary({0x03, 1}));
  queue(protocol::WsMessage::binary({0x02, 2, 2}));
  queue(protocol::WsMessage::text("a"));
  queue(websocket::ws_close());
  queue(protocol::WsMessage::binary({0x02, 9}));
  EXPECT_EQ(writer_.flush(1 << 20), ConnectionWriter::State::Ended);
  EXPECT_EQ(transport_.written, (Bytes{0x82, 0x02, 0x03, 1, 0x82, 0x03, 0x02, 2, 2, 0x81, 0x01, 'a', 0x88, 0x00}));
  EXPECT_EQ(transport_.calls, 1);
  EXPECT_EQ(tracker_->counts().write_peak, 3u);
  EXPECT_EQ(left().size(), 1u);
}

TEST_F(WriterTest, WrittenFramesGiveBothHoldsBackAndAPingIsRecorded) {
  queue(protocol::WsMessage::binary({0x02, 1}));
  queue(keepalive_ping_message());
  EXPECT_EQ(budget_->permits.available(), (1u << 30) - 15u);
  EXPECT_EQ(writer_.flush(1 << 20), ConnectionWriter::State::Idle);
  EXPECT_NE(clock_.ping_written_ms.load(), 0u);  // the keepalive measures from this write
  EXPECT_EQ(budget_->permits.available(), 1u << 30);
  EXPECT_EQ(channel_.sender.outbox->queued_bytes(), 0u);
  EXPECT_EQ(tracker_->counts().write_peak, 13u);
}

// A full socket: the writer waits, and its next call offers the same bytes again first (a TLS
// record sealed over them must go out before anything else).
TEST_F(WriterTest, AFullSocketBlocksAndTheRetryStartsWhereTheBlockedWriteDid) {
  queue(protocol::WsMessage::binary({0x02, 1, 1}));
  queue(protocol::WsMessage::binary({0x03, 2}));
  transport_.room = 3;
  EXPECT_EQ(writer_.flush(1 << 20), ConnectionWriter::State::Blocked);
  EXPECT_EQ(transport_.written, (Bytes{0x82, 0x03, 0x02}));
  EXPECT_TRUE(channel_.sender.outbox->mid_frame());
  queue(protocol::WsMessage::binary({0x02, 3}));  // queued meanwhile: goes after the others
  transport_.room = SIZE_MAX;
  EXPECT_EQ(writer_.flush(1 << 20), ConnectionWriter::State::Idle);
  ASSERT_GE(transport_.first_bytes.size(), 3u);
  EXPECT_EQ(transport_.first_bytes[1], transport_.first_bytes[2]);  // the blocked call, then its retry
  EXPECT_EQ(transport_.written, (Bytes{0x82, 0x03, 0x02, 1, 1, 0x82, 0x02, 0x03, 2, 0x82, 0x02, 0x02, 3}));
}

// A write that fails part way through a backlog: what the socket took whole was written; the
// rest, the partly written frame included, stays queued in order with its holds for the
// salvage, and the writer has ended.
TEST_F(WriterTest, AFailureInsideABacklogLeavesTheUnwrittenFramesQueued) {
  queue(protocol::WsMessage::binary({0x02, 1}));     // frame bytes 0-3: taken whole
  queue(protocol::WsMessage::binary({0x03, 2, 2}));  // 4-8: cut after one byte more
  queue(protocol::WsMessage::text("xy"));            // 9-12
  queue(protocol::WsMessage::binary({0x02, 3}));     // 13-16
  transport_.fail_after = 6;
  ConnectionWriter::State state = writer_.flush(1 << 20);
  if (state != ConnectionWriter::State::Ended) state = writer_.flush(1 << 20);
  EXPECT_EQ(state, ConnectionWriter::State::Ended);
  EXPECT_TRUE(writer_.failed());
  EXPECT_EQ(transport_.written, (Bytes{0x82, 0x02, 0x02, 1, 0x82, 0x03}));
  auto rest = left();
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].message, protocol::WsMessage::binary({0x03, 2, 2}));
  EXPECT_EQ(rest[1].message, protocol::WsMessage::text("xy"));
  EXPECT_EQ(rest[2].message, protocol::WsMessage::binary({0x02, 3}));
  EXPECT_EQ(rest[0].connection_hold.count() + rest[1].connection_hold.count() + rest[2].connection_hold.count(), 7u);
  rest.clear();
  EXPECT_EQ(budget_->permits.available(), 1u << 30);
}

// Frames fill pooled chunks of one record each and never span two; a frame larger than a
// record goes out in record-sized parts.
TEST_F(WriterTest, FramesAcrossChunksAndALargeFrameArriveIntact) {
  Bytes expected;
  for (int i = 0; i < 40; ++i) {
    Bytes body(1000, static_cast<std::uint8_t>(i));
    body[0] = 0x02;
    queue(protocol::WsMessage::binary(body));
    expected.insert(expected.end(), {0x82, 126, 0x03, 0xE8});  // 1000 in the 16-bit form
    expected.insert(expected.end(), body.begin(), body.end());
  }
  Bytes large(40000, 0x77);
  queue(protocol::WsMessage::binary(large));
  expected.insert(expected.end(), {0x82, 126, 0x9C, 0x40});  // 40000
  expected.insert(expected.end(), large.begin(), large.end());
  EXPECT_EQ(writer_.flush(1 << 20), ConnectionWriter::State::Idle);
  EXPECT_EQ(transport_.written, expected);
  EXPECT_EQ(channel_.sender.outbox->size(), 0u);
}

TEST_F(WriterTest, EndingOnAFrameBoundarySendsOneCloseButNeverInsideAFrame) {
  queue(protocol::WsMessage::binary({0x02, 1}));
  EXPECT_EQ(writer_.flush(1 << 20), ConnectionWriter::State::Idle);
  writer_.end();
  writer_.end();
  EXPECT_EQ(transport_.written, (Bytes{0x82, 0x02, 0x02, 1, 0x88, 0x00}));

  ScriptedTransport cut;
  auto channel = new_outbound_channel(budget_, SourceKey{});
  PingClock clock;
  ConnectionWriter writer(*channel.sender.outbox, cut, clock, *tracker_);
  ASSERT_TRUE(try_send_frame(channel.sender, protocol::WsMessage::binary({0x02, 1, 2, 3})));
  cut.room = 2;
  EXPECT_EQ(writer.flush(1 << 20), ConnectionWriter::State::Blocked);
  writer.end();  // half a frame on the wire: a Close now would be read as its payload
  EXPECT_EQ(cut.written, (Bytes{0x82, 0x04}));
}

// The per-call limit hands the loop back with frames still queued.
TEST_F(WriterTest, ThePerCallLimitLeavesTheRestForTheNextPass) {
  for (int i = 0; i < 20; ++i) queue(protocol::WsMessage::binary(Bytes(2000, 0x02)));
  EXPECT_EQ(writer_.flush(8000), ConnectionWriter::State::More);
  EXPECT_GT(channel_.sender.outbox->size(), 0u);
  EXPECT_EQ(writer_.flush(1 << 20), ConnectionWriter::State::Idle);
  EXPECT_EQ(transport_.written.size(), 20u * (2000 + 4));
}

// A connection that has written only a few frames gives its chunk back as soon as its queue
// is drained, hot for the next one; a busy connection keeps it for its next frames until it
// goes quiet.
TEST_F(WriterTest, AQuietConnectionGivesItsChunkBackWhenDrainedABusyOneKeepsIt) {
  FrameChunkPool& pool = budget_->chunks;
  const std::size_t before = pool.idle_chunks();
  queue(protocol::WsMessage::binary({0x02, 1}));
  EXPECT_EQ(writer_.flush(1 << 20), ConnectionWriter::State::Idle);
  EXPECT_EQ(pool.idle_chunks(), before + 1);
  for (std::uint32_t i = 0; i < Outbox::kBusyFrames; ++i) {
    queue(protocol::WsMessage::binary({0x02, 2}));
    channel_.sender.outbox->begin_flush();
    EXPECT_EQ(writer_.flush(1 << 20), ConnectionWriter::State::Idle);
  }
  EXPECT_EQ(pool.idle_chunks(), before);  // busy: the last chunk stays
  channel_.sender.outbox->release_idle_memory();
  EXPECT_EQ(pool.idle_chunks(), before + 1);
  // Quiet again: the next frames give the chunk back once more.
  queue(protocol::WsMessage::binary({0x02, 3}));
  channel_.sender.outbox->begin_flush();
  EXPECT_EQ(writer_.flush(1 << 20), ConnectionWriter::State::Idle);
  EXPECT_EQ(pool.idle_chunks(), before + 1);
}

}  // namespace
}  // namespace morvi::sessions
