/*
 * Tests how undelivered messages and knocks return to offline storage and how they expire there.
 * Frames become stored items through salvageable_item, requeue_salvaged_messages files them under
 * the count and byte caps, and expire_offline_items drops them once too old. Three places must
 * agree throughout: the recipient's queue, the knock store and the relay-wide byte counter used. A
 * message costs its payload plus 64 bytes, whereas a knock adds to neither byte count and has a
 * record in the knock store instead.
 */
#include "signaling/offline_store.hpp"

#include <gtest/gtest.h>

#include "../support/filled_keys.hpp"
#include "../support/rejection_counts.hpp"
#include "base/log.hpp"
#include "metrics/metrics.hpp"
#include "protocol/unified_frame.hpp"
#include "sessions/outbox.hpp"
#include "signaling_tables.hpp"

namespace morvi::signaling {
namespace {

using morvi::testing::who;
using morvi::testing::RejectionDelta;
using sessions::OfflineQueue;

OfflineItem message(std::size_t size, std::uint64_t time = 100, std::uint8_t fill = 0x11) {
  return OfflineItem{Bytes(size, fill), time, 0, false};
}
OfflineItem knock_item(std::uint64_t time = 100, std::uint8_t second = 0) {
  Bytes k(kKnockBytes, 0);
  k[0] = kKnockMarker;
  k[1] = second;
  return OfflineItem{k, time, 0, true};
}

// GoogleTest builds a fresh fixture for each test, so lowered caps or a preset counter don't reach
// the next one. tables comes last because it is initialised from the members above and works on
// them, not on copies.
struct OfflineFixture : ::testing::Test {
  sessions::OfflineQueues queues{4};
  circuits::KnockStore knocks{16'777'216};
  std::atomic<std::uint64_t> used{0};
  OfflineTables tables{queues, knocks, used, 268'435'456, 16'777'216};

  // An identity without an entry reads as an empty queue, so checking that the entry itself is
  // gone takes queues.contains.
  OfflineQueue queue(const IdentityTag& t) { return queues.get(t).value_or(OfflineQueue{}); }
  // This path receives queues and used but not tables, so lowered caps don't reach it; tests use
  // it to set up the state that requeueing then meets.
  void store(const IdentityTag& t, OfflineItem item) { testing::store_as_routed(queues, used, t, std::move(item)); }
};

// ---- what a closed connection's queue gives back ---------------------------------------

protocol::WsMessage relay_frame(Bytes payload) {
  protocol::RelayPacket packet;
  packet.circuit_id.fill(7);
  packet.payload = std::move(payload);
  return protocol::UnifiedFrame{packet}.encode();
}
protocol::WsMessage sealed_frame(Bytes sealed) {
  return protocol::UnifiedFrame{protocol::ControlMessage{protocol::control::SealedDelivery{std::move(sealed)}}}.encode();
}

TEST(SalvageableItem, KeepsRelayPayloadsAndSealedDeliveries) {
  Bytes knock_bytes(5120, 0);
  knock_bytes[0] = 3;
  // Each near miss breaks one of the two knock conditions, length 5120 and first byte 3, and must
  // still be kept as an ordinary message.
  Bytes not_marker = knock_bytes;
  not_marker[0] = 4;
  Bytes short_knock(5119, 3);
  struct Case {
    const char* name;
    protocol::WsMessage message;
    bool kept;
    bool knock;
    Bytes payload;
  };
  const Case cases[] = {
      {"relay packet", relay_frame(Bytes{1, 2, 3}), true, false, Bytes{1, 2, 3}},
      {"knock", sealed_frame(knock_bytes), true, true, knock_bytes},
      {"5120 bytes not starting with 3", sealed_frame(not_marker), true, false, not_marker},
      {"5119 bytes starting with 3", sealed_frame(short_knock), true, false, short_knock},
      {"other control message",
       protocol::UnifiedFrame{protocol::ControlMessage{protocol::control::Message18{}}}.encode(), false, false, {}},
      {"signaling text", protocol::WsMessage::text(R"({"id":"a","type":"pong","payload":null,"timestamp":1})"),
       false, false, {}},
      {"undecodable binary", protocol::WsMessage::binary(Bytes{0x02, 0x01}), false, false, {}},
      {"ping", protocol::WsMessage{protocol::WsMessageKind::Ping, Bytes{1}}, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = salvageable_item(c.message, std::nullopt, 500);
    ASSERT_EQ(item.has_value(), c.kept);
    if (!item) continue;
    EXPECT_EQ(item->knock, c.knock);
    EXPECT_EQ(item->payload, c.payload);
    EXPECT_EQ(item->time, 500u);
    // Salvage leaves the id at zero; a knock's queue item has its id once the knock store has
    // filed it.
    EXPECT_EQ(item->id, 0u);
  }
  EXPECT_EQ(salvageable_item(relay_frame(Bytes{9}), 77, 500)->time, 77u);  // a re-sent stored item keeps its time
}

// ---- re-queueing salvaged items ----------------------------------------------------------

TEST_F(OfflineFixture, RequeueCapsTheMessageCount) {
  for (int i = 0; i < 999; ++i) store(who(1), message(1));
  RejectionDelta overflow("queue_overflow");
  EXPECT_EQ(requeue_salvaged_messages(who(1), {message(2), message(3)}, tables), 1u);
  EXPECT_EQ(overflow.count(), 1u);
  EXPECT_EQ(queue(who(1)).items.size(), 1000u);
  // The sum tells which message got the last place: 999 of 1 + 64 bytes plus one of 2 + 64, so the
  // 3-byte one was refused.
  EXPECT_EQ(used.load(), 999u * 65 + 66);
}

TEST_F(OfflineFixture, RequeueChecksThePerRecipientCapPerMessage) {
  tables.max_per_recipient = 1000;
  store(who(1), message(100));  // 164 bytes
  // 164 + (773 + 64) = 1001: one byte over; a smaller later message still fits.
  EXPECT_EQ(requeue_salvaged_messages(who(1), {message(773, 1, 0xAA), message(772, 1, 0xBB)}, tables), 1u);
  const auto q = queue(who(1));
  EXPECT_EQ(q.bytes, 1000u);
  ASSERT_EQ(q.items.size(), 2u);
  EXPECT_EQ(q.items[0].payload[0], 0xBB);  // salvaged messages go in front
  EXPECT_EQ(used.load(), 1000u);
}

TEST_F(OfflineFixture, RequeueRespectsTheRelayWideCap) {
  tables.max_total = 200;
  // Presetting the counter without storing anything stands for bytes held for other recipients.
  // The 37-byte message costs 101 and would reach 201; the 36-byte one costs 100 and lands exactly
  // on the cap.
  used = 100;
  EXPECT_EQ(requeue_salvaged_messages(who(1), {message(37), message(36)}, tables), 1u);
  EXPECT_EQ(used.load(), 200u);
}

TEST_F(OfflineFixture, RequeueCountsSteadySizeRecordsOverTheSubcap) {
  for (int i = 0; i < 500; ++i) store(who(1), message(1226));
  const auto before = metrics::salvaged_over_steady_subcap_total().value();
  log::CaptureForTest capture;
  // Both records are kept, hence the zero: passing this sub-cap is counted and logged but refuses
  // nothing. The sizes differ by one byte, and the counter rises by one, not two.
  EXPECT_EQ(requeue_salvaged_messages(who(1), {message(1226), message(1225)}, tables), 0u);
  EXPECT_EQ(metrics::salvaged_over_steady_subcap_total().value() - before, 1u);
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Kept 1 salvaged steady-sized records over the steady-size sub-cap"));
}

TEST_F(OfflineFixture, RequeueFilesKnocksInTheKnockStore) {
  EXPECT_EQ(requeue_salvaged_messages(who(1), {knock_item(55)}, tables), 0u);
  const auto q = queue(who(1));
  ASSERT_EQ(q.items.size(), 1u);
  EXPECT_TRUE(q.items[0].knock);
  EXPECT_EQ(q.items[0].time, 55u);
  EXPECT_EQ(q.bytes, 0u);
  EXPECT_EQ(used.load(), 0u);
  knocks.with_knocks([&](circuits::KnockBook& b) {
    // ASSERT inside a lambda leaves the lambda, not the test; here it keeps begin() from being
    // dereferenced on an empty book.
    ASSERT_EQ(b.records().size(), 1u);
    EXPECT_EQ(b.records().begin()->second.source, circuits::SALVAGED_SOURCE);
    EXPECT_EQ(b.records().begin()->first, q.items[0].id);
  });
}

// ---- places for the frames a cut connection's client may not have ---------------------------

sessions::OutboundItem written_frame(protocol::WsMessage message) {
  sessions::OutboundItem item;
  item.message = std::move(message);
  return item;
}

// Frames on their way at a cut hold places under the caps ahead of what is filed after them:
// a later message finds the caps full, and the frames, once filed with their places, go in
// front without a check; with the caps already full a frame gets no place.
TEST_F(OfflineFixture, FramesOnTheirWayHoldPlacesAheadOfLaterMessages) {
  // The cap holds four 10-byte messages of 74 bytes. One is stored already, so the two reserved
  // frames make three and leave a single place.
  tables.max_per_recipient = 4 * (10 + 64);
  store(who(1), message(10, 100, 0x01));  // stored before the cut
  Bytes knock_bytes(kKnockBytes, 0);
  knock_bytes[0] = kKnockMarker;
  std::vector<sessions::OutboundItem> frames;
  frames.push_back(written_frame(relay_frame(Bytes(10, 0x02))));
  frames.push_back(written_frame(sealed_frame(knock_bytes)));  // the knock store counts knocks
  frames.push_back(written_frame(relay_frame(Bytes(10, 0x03))));
  frames.push_back(written_frame(protocol::WsMessage::binary(Bytes{0x04, 0, 0, 0, 0})));  // nothing to store
  reserve_offline_places(who(1), frames, tables);
  EXPECT_TRUE(frames[0].offline_hold);
  EXPECT_FALSE(frames[1].offline_hold);
  EXPECT_TRUE(frames[2].offline_hold);
  EXPECT_FALSE(frames[3].offline_hold);
  EXPECT_EQ(used.load(), 3u * 74);
  EXPECT_EQ(sessions::counted_messages(queue(who(1))).messages, 3u);

  // What the cut's queue files behind them finds one place left, then none.
  RejectionDelta overflow("queue_overflow");
  EXPECT_EQ(requeue_salvaged_messages(who(1), {message(10, 100, 0x04), message(10, 100, 0x05)}, tables), 1u);
  EXPECT_EQ(overflow.count(), 1u);
  // Another cut finds no room for its frame.
  std::vector<sessions::OutboundItem> late;
  late.push_back(written_frame(relay_frame(Bytes(10, 0x06))));
  reserve_offline_places(who(1), late, tables);
  EXPECT_FALSE(late[0].offline_hold);

  // The client never got the first frame: filed in front in its place, without a refusal
  // (salvaged frames go in front of what was stored before); the second arrived: its place
  // is free again.
  std::vector<OfflineItem> lost;
  // The item must be built and the first hold copied before frames is cleared. Clearing ends the
  // hold of frames[2] and returns its 74 bytes, while the copied pointer keeps the first place
  // alive until requeueing uses it.
  lost.push_back(*salvageable_item(frames[0].message, std::nullopt, 200));
  const std::shared_ptr<sessions::OfflineHold> holds[] = {frames[0].offline_hold};
  frames.clear();
  EXPECT_EQ(requeue_salvaged_messages(who(1), std::move(lost), tables, holds), 0u);
  EXPECT_EQ(overflow.count(), 1u);
  const OfflineQueue q = queue(who(1));
  ASSERT_EQ(q.items.size(), 3u);
  EXPECT_EQ(q.items[0].payload, Bytes(10, 0x02));
  EXPECT_EQ(q.items[1].payload, Bytes(10, 0x04));
  EXPECT_EQ(q.items[2].payload, Bytes(10, 0x01));
  EXPECT_EQ(q.bytes, 3u * 74);
  // Four places were taken, 4 * 74 = 296. One was given back, and the filed frame took over its
  // own hold instead of being counted again, which leaves 222.
  EXPECT_EQ(used.load(), 3u * 74);
  EXPECT_EQ(sessions::counted_messages(q).messages, 3u);
}

// ---- expiry ----------------------------------------------------------------------------------

TEST_F(OfflineFixture, ExpiryReleasesMessageBytesAndDropsKnocks) {
  // An item expires when its age exceeds the ttl, so 3601 seconds goes and 3600 stays. Three
  // messages go, 74 + 84 + 94 = 252 bytes, and the two expired knocks add nothing to that result.
  const std::uint64_t now = 1'000'000;
  store(who(1), message(10, now - 3601));
  store(who(1), message(20, now - 3601));
  store(who(1), message(30, now - 3700));
  store(who(1), message(40, now - 3600));  // exactly ttl: stays
  store(who(1), message(50, now + 500));   // in the future: stays
  knocks.insert(who(1), who(9), knock_item(now - 3601).payload, now - 3601, queues, circuits::SALVAGED_SOURCE);
  knocks.insert(who(2), who(9), knock_item(now - 3601).payload, now - 3601, queues, circuits::SALVAGED_SOURCE);
  log::CaptureForTest capture;
  EXPECT_EQ(expire_offline_items(tables, now, 3600), 252u);
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Expired 252 bytes of offline messages"));
  const auto q = queue(who(1));
  ASSERT_EQ(q.items.size(), 2u);
  EXPECT_EQ(q.bytes, 104u + 114u);
  EXPECT_EQ(used.load(), 104u + 114u);
  EXPECT_FALSE(queues.contains(who(2)));  // left empty: removed
  knocks.with_knocks([](circuits::KnockBook& b) { EXPECT_TRUE(b.records().empty()); });
}

TEST_F(OfflineFixture, KnocksExpireAtTheCappedLimitAndAloneLogNothing) {
  const std::uint64_t now = 10'000'000;
  // Knocks use the lower of the ttl and 259,200 seconds. With a ttl of 400,000 the first knock,
  // one second over, is dropped and the second, exactly at the limit, stays; so does the message
  // as old as the first knock.
  knocks.insert(who(1), who(9), knock_item().payload, now - 259'201, queues, circuits::SALVAGED_SOURCE);
  knocks.insert(who(1), who(8), knock_item().payload, now - 259'200, queues, circuits::SALVAGED_SOURCE);
  store(who(1), message(10, now - 259'201));  // messages follow ttl_secs uncapped
  log::CaptureForTest capture;
  // The result and the log line cover message bytes, so a sweep that drops nothing but a knock
  // reports zero and stays silent.
  EXPECT_EQ(expire_offline_items(tables, now, 400'000), 0u);
  EXPECT_TRUE(capture.records().empty());
  const auto q = queue(who(1));
  EXPECT_EQ(q.items.size(), 2u);
  knocks.with_knocks([](circuits::KnockBook& b) { EXPECT_EQ(b.records().size(), 1u); });
  EXPECT_EQ(knock_ttl_secs(3600), 3600u);
  EXPECT_EQ(knock_ttl_secs(259'200), 259'200u);
}

}  // namespace
}  // namespace morvi::signaling
