// The frames an outbox keeps once written, for a cut: only those the offline store could take,
// each until the client has acknowledged it, with its bytes intact although the queue drained
// and filled again in between, and its place under the offline caps for as long.
#include "sessions/sent_frames.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "../support/filled_keys.hpp"
#include "protocol/unified_frame.hpp"
#include "sessions/outbound_queue.hpp"

namespace morvi::sessions {
namespace {

using morvi::testing::keyed_source;

protocol::WsMessage relay_frame(std::size_t payload_bytes, std::uint8_t fill) {
  protocol::RelayPacket packet;
  packet.circuit_id.fill(fill);
  packet.payload = Bytes(payload_bytes, fill);
  return protocol::UnifiedFrame{packet}.encode();
}
protocol::WsMessage control_frame(protocol::ControlMessage message) {
  return protocol::UnifiedFrame{std::move(message)}.encode();
}

// A server frame's size on the wire (RFC 6455 5.2: 2 header bytes, 2 or 8 more for longer
// payloads, no mask).
std::uint64_t wire_size(const protocol::WsMessage& m) {
  const std::uint64_t n = m.data.size();
  return n + (n < 126 ? 2 : n < 65536 ? 4 : 10);
}

// Writes everything queued, `step` bytes at a time as a socket might take it.
void write_all(Outbox& outbox, std::size_t step = 1000) {
  for (;;) {
    const auto parts = outbox.gather(1 << 20);
    const std::size_t total = std::accumulate(parts.begin(), parts.end(), std::size_t{0},
                                              [](std::size_t sum, ByteView p) { return sum + p.size(); });
    if (total == 0) return;
    (void)outbox.consume(std::min(step, total));
  }
}

TEST(SentFrames, KeepsRelayPacketsAndSealedDeliveriesOnly) {
  struct Case {
    const char* name;
    protocol::WsMessage message;
    bool kept;
  };
  const Case cases[] = {
      {"relay packet", relay_frame(10, 1), true},
      {"sealed delivery", control_frame(protocol::control::SealedDelivery{Bytes{1, 2}}), true},
      {"acknowledgement", control_frame(protocol::control::MessageAck{"id", "", "", 5}), false},
      {"circuit closed", control_frame(protocol::control::CircuitClosed{}), false},
      {"keepalive", protocol::UnifiedFrame{protocol::KeepaliveMessage{protocol::keepalive::Ping{1}}}.encode(), false},
      {"signaling text", protocol::WsMessage::text(R"({"type":"pong"})"), false},
      {"a control type byte alone", protocol::WsMessage::binary(Bytes{0x03, 14, 0}), false},
      {"empty binary", protocol::WsMessage::binary({}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SentFrames::worth_keeping(c.message.kind, ByteView(c.message.data).first(std::min<std::size_t>(
                                                                                         5, c.message.data.size()))),
              c.kept);
  }
}

// Written frames are kept from keep_sent on, the client's acknowledgements let them go, and a
// cut takes what is left, in order, with the bytes as they were queued.
TEST(SentFrames, KeptUntilAcknowledgedThenTakenInOrder) {
  auto budget = std::make_shared<OutboundBudget>(1u << 30);
  auto ch = new_outbound_channel(budget, keyed_source(1));
  Outbox& outbox = *ch.sender.outbox;
  constexpr std::uint64_t kBase = 5000;  // bytes the transport wrote before
  outbox.keep_sent(kBase);
  const protocol::WsMessage frames[] = {
      relay_frame(100, 1),
      control_frame(protocol::control::MessageAck{"id", "", "", 5}),
      relay_frame(20000, 2),  // longer than a chunk: one of its own
      control_frame(protocol::control::SealedDelivery{Bytes(300, 3)}),
      relay_frame(7, 4),
  };
  std::vector<std::uint64_t> ends;
  std::uint64_t at = kBase;
  for (const auto& f : frames) {
    ASSERT_TRUE(try_send_frame(ch.sender, f).ok());
    ends.push_back(at += wire_size(f));
  }
  write_all(outbox, 777);
  EXPECT_EQ(outbox.size(), 0u);

  // The client has the first two frames and part of the third.
  outbox.release_sent(ends[1] + 10);
  const std::vector<SentFrame> left = outbox.take_sent(ends[2] - 1);
  ASSERT_EQ(left.size(), 3u);
  const std::size_t expected[] = {2, 3, 4};
  for (std::size_t i = 0; i < left.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(left[i].message == frames[expected[i]]);
    EXPECT_EQ(left[i].end, ends[expected[i]]);
    EXPECT_FALSE(left[i].origin_time);
  }
  // Nothing is kept any more: later frames leave no trace.
  ASSERT_TRUE(try_send_frame(ch.sender, relay_frame(5, 5)).ok());
  write_all(outbox);
  EXPECT_TRUE(outbox.take_sent(0).empty());
}

// A queue that drains reuses its chunk from the start, but not while frames kept there wait for
// the client: the next frames follow them, and the kept bytes are still the ones sent. Chunks
// go back to the pool once nothing kept lies in them, also after the connection went quiet.
TEST(SentFrames, AChunkWithKeptFramesIsNotOverwritten) {
  auto budget = std::make_shared<OutboundBudget>(1u << 30);
  auto ch = new_outbound_channel(budget, keyed_source(1));
  Outbox& outbox = *ch.sender.outbox;
  outbox.keep_sent(0);
  std::vector<protocol::WsMessage> sent;
  std::uint64_t written = 0;
  for (std::uint8_t i = 0; i < 40; ++i) {  // 40 of about 1 KiB: the queue drains after each
    sent.push_back(relay_frame(1000, static_cast<std::uint8_t>(i + 1)));
    ASSERT_TRUE(try_send_frame(ch.sender, sent.back()).ok());
    write_all(outbox);
    written += wire_size(sent.back());
  }
  const std::size_t idle_before = budget->chunks.idle_chunks();
  const std::uint64_t all_but_the_last = written - wire_size(sent.back());
  outbox.release_sent(all_but_the_last);
  EXPECT_GT(budget->chunks.idle_chunks(), idle_before);
  const std::vector<SentFrame> left = outbox.take_sent(all_but_the_last);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].message == sent.back());


  // Kept from the start, each frame is intact.
  auto ch2 = new_outbound_channel(budget, keyed_source(2));
  Outbox& other = *ch2.sender.outbox;
  other.keep_sent(0);
  for (const auto& f : sent) {
    ASSERT_TRUE(try_send_frame(ch2.sender, f).ok());
    write_all(other);
  }
  const std::vector<SentFrame> all = other.take_sent(0);
  ASSERT_EQ(all.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(all[i].message == sent[i]) << i;
}

// Queues a stored item re-sent by a delivery (a SealedDelivery first stored at 77), with its
// place under the caps counted in `held`; returns that place.
std::shared_ptr<OfflineHold> queue_delivered(Outbox& outbox, const std::shared_ptr<HeldMessages>& held,
                                             std::uint64_t& end) {
  auto hold = std::make_shared<OfflineHold>(held, 364, false);
  EXPECT_TRUE(hold->hold());
  OutboundItem item;
  item.message = control_frame(protocol::control::SealedDelivery{Bytes(300, 3)});
  item.origin_time = 77;
  item.offline_hold = hold;
  end = wire_size(item.message);
  EXPECT_EQ(outbox.queue_or_wait(std::move(item)), Outbox::Push::Queued);
  return hold;
}

// Writes `count` relay packets of 100 bytes, the queue draining after each; returns them, and
// adds their bytes on the wire to `end`.
std::vector<protocol::WsMessage> write_one_by_one(const OutboundChannel& ch, int count, std::uint64_t& end) {
  std::vector<protocol::WsMessage> sent;
  for (int i = 0; i < count; ++i) {
    sent.push_back(relay_frame(100, static_cast<std::uint8_t>(i + 1)));
    EXPECT_TRUE(try_send_frame(ch.sender, sent.back()).ok());
    write_all(*ch.sender.outbox);
    end += wire_size(sent.back());
  }
  return sent;
}

// A connection that has written only a few frames (its set-up: a knock, a packet or two) gives
// its chunk back as soon as its queue drains, also with frames kept in it: they wait for the
// client in a copy of their own size, intact, so that a burst of new connections does not
// hold a 16 KiB chunk each until their clients have acknowledged.
TEST(SentFrames, AFewKeptFramesWaitInACopyAndTheChunkGoesBack) {
  auto budget = std::make_shared<OutboundBudget>(1u << 30);
  auto ch = new_outbound_channel(budget, keyed_source(1));
  Outbox& outbox = *ch.sender.outbox;
  outbox.keep_sent(0);
  ASSERT_EQ(budget->chunks.idle_chunks(), 0u);
  std::uint64_t end = 0;
  const std::vector<protocol::WsMessage> sent = write_one_by_one(ch, 3, end);
  EXPECT_EQ(budget->chunks.idle_chunks(), 1u);  // the one chunk, taken and given back each time

  // The client has the first frame and part of the second.
  const std::vector<SentFrame> left = outbox.take_sent(wire_size(sent[0]) + 5);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].message == sent[1]);
  EXPECT_TRUE(left[1].message == sent[2]);
  EXPECT_EQ(left[1].end, end);
  EXPECT_EQ(budget->chunks.idle_chunks(), 1u);  // the copies are not pooled
}

// A busy connection keeps its last chunk for its next frames, which follow the kept ones in it.
// Gone quiet, it gives the chunk back at once, for good: the pool keeps it only while it holds
// few, as any quiet connection's last chunk (a thousand idle connections must not leave it
// holding hundreds). The kept frames wait for the client in a copy, and the connection is told
// to look again until the client has them.
TEST(SentFrames, ABusyConnectionGoneQuietGivesItsChunkBackForGood) {
  for (const std::size_t pooled : {std::size_t{0}, FrameChunkPool::kQuietIdleChunks}) {
    SCOPED_TRACE(pooled);
    auto budget = std::make_shared<OutboundBudget>(1u << 30);
    auto ch = new_outbound_channel(budget, keyed_source(1));
    Outbox& outbox = *ch.sender.outbox;
    outbox.keep_sent(0);
    std::uint64_t end = 0;
    const std::vector<protocol::WsMessage> sent = write_one_by_one(ch, Outbox::kBusyFrames + 3, end);
    std::vector<FrameChunk*> spare(pooled);
    for (FrameChunk*& chunk : spare) chunk = budget->chunks.take(1);
    for (FrameChunk* chunk : spare) budget->chunks.give_back(chunk);
    const std::size_t idle = budget->chunks.idle_chunks();
    ASSERT_GE(idle, pooled);

    EXPECT_TRUE(outbox.release_idle_memory(end - 1));  // still waiting: the connection asks again
    EXPECT_EQ(budget->chunks.idle_chunks(), pooled < FrameChunkPool::kQuietIdleChunks ? idle + 1 : idle);
    if (pooled == 0) {
      // Not acknowledged in whole, the last frame is whole in the copy.
      const std::vector<SentFrame> left = outbox.take_sent(end - 1);
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(left[0].message == sent.back());
      EXPECT_EQ(left[0].end, end);
    } else {
      EXPECT_FALSE(outbox.release_idle_memory(end));
      EXPECT_TRUE(outbox.take_sent(0).empty());
    }
  }
}

// A delivered offline message keeps its place under the caps until its client has it, not
// only until it was written; without keep_sent, until it was written.
TEST(SentFrames, AnOfflineHoldLastsUntilTheClientHasTheFrame) {
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    auto budget = std::make_shared<OutboundBudget>(1u << 30);
    auto ch = new_outbound_channel(budget, keyed_source(1));
    Outbox& outbox = *ch.sender.outbox;
    if (keep) outbox.keep_sent(0);
    auto held = std::make_shared<HeldMessages>();
    std::uint64_t end = 0;
    (void)queue_delivered(outbox, held, end);
    write_all(outbox);
    EXPECT_EQ(held->messages.load(), keep ? 1u : 0u);
    if (!keep) continue;
    outbox.release_sent(end - 1);
    EXPECT_EQ(held->messages.load(), 1u);
    outbox.release_sent(end);
    EXPECT_EQ(held->messages.load(), 0u);
  }
}

// Taken out at a cut, a re-sent stored item keeps its first store's time and its place.
TEST(SentFrames, ATakenFrameKeepsItsOriginAndItsPlace) {
  auto budget = std::make_shared<OutboundBudget>(1u << 30);
  auto ch = new_outbound_channel(budget, keyed_source(1));
  Outbox& outbox = *ch.sender.outbox;
  outbox.keep_sent(0);
  auto held = std::make_shared<HeldMessages>();
  std::uint64_t end = 0;
  std::shared_ptr<OfflineHold> hold = queue_delivered(outbox, held, end);
  write_all(outbox);
  std::vector<SentFrame> left = outbox.take_sent(0);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].origin_time, std::optional<std::uint64_t>(77));
  EXPECT_EQ(left[0].offline_hold, hold);
  hold.reset();
  EXPECT_EQ(held->messages.load(), 1u);
  left.clear();
  EXPECT_EQ(held->messages.load(), 0u);
}

}  // namespace
}  // namespace morvi::sessions
