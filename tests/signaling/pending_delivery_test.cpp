// A delivery's items keep their place under the offline caps from the moment they are taken
// until they have left the relay or are back in the queue: taken, being sent, and queued to
// the connection (held by the queued item). Stores are refused meanwhile instead of being
// acknowledged and then dropped by a later salvage; what goes back keeps its order; expiry
// and the queue's entry see the items wherever they are.
#include "signaling/pending_delivery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "../support/filled_keys.hpp"
#include "../support/rejection_counts.hpp"
#include "base/log.hpp"
#include "protocol/unified_frame.hpp"
#include "sessions/outbound_cost.hpp"
#include "signaling/offline_delivery.hpp"
#include "signaling/replies.hpp"
#include "signaling_tables.hpp"

namespace morvi::signaling {
namespace {

namespace asio = boost::asio;
using morvi::testing::who;
using morvi::testing::RejectionDelta;
using sessions::OfflineHold;
using sessions::OfflineQueue;

constexpr std::uint64_t kCost10 = 10 + 64;  // the offline cost of a 10-byte message

OfflineItem offline_item(std::size_t size, std::uint8_t fill = 0x11, std::uint64_t time = 100) {
  return OfflineItem{Bytes(size, fill), time, 0, false};
}

Bytes knock_payload(std::uint8_t second) {
  Bytes k(kKnockBytes, 0);
  k[0] = kKnockMarker;
  k[1] = second;
  return k;
}

Bytes sealed_of(const protocol::WsMessage& frame) {
  auto decoded = protocol::UnifiedFrame::decode(frame);
  return std::get<protocol::control::SealedDelivery>(std::get<protocol::ControlMessage>(decoded->body)).sealed;
}

// The queue's waiting items, each named by its kind and fill byte ("m1", "k4").
std::vector<std::string> names_of(const OfflineQueue& q) {
  std::vector<std::string> names;
  for (const OfflineItem& item : q.items) {
    names.push_back(item.knock ? "k" + std::to_string(item.payload[1]) : "m" + std::to_string(item.payload[0]));
  }
  return names;
}

struct DeliveryFixture : ::testing::Test, testing::SignalingTables {
  OfflineTables tables = offline_tables();

  OfflineQueue queue(const IdentityTag& t) { return queues.get(t).value_or(OfflineQueue{}); }
  void store(const IdentityTag& t, OfflineItem item) { testing::store_as_routed(queues, used, t, std::move(item)); }
  // One more 10-byte message for `t` through the filing that checks the caps.
  bool fits(const IdentityTag& t) { return requeue_salvaged_messages(t, {offline_item(10, 0xEE)}, tables) == 0; }
  // The queue's byte count recomputed from its items, waiting and taken.
  std::uint64_t recount(const IdentityTag& t) {
    const OfflineQueue q = queue(t);
    std::uint64_t n = 0;
    for (const auto& item : q.items) n += sessions::offline_cost(item);
    for (const auto& taken : q.taken) n += sessions::offline_cost(taken.item);
    return n;
  }
  std::size_t knock_records() {
    return knocks.with_knocks([](const circuits::KnockBook& b) { return b.records().size(); });
  }
};

// Each cap, filled exactly, at each stage of one message's delivery: no room appears until
// the message has left the relay.
TEST_F(DeliveryFixture, CapsCountAMessageAtEveryStageOfItsDelivery) {
  enum class Cap { Messages, RecipientBytes, RelayBytes };
  enum class Stage { Taken, Sending, Queued };
  struct Case {
    const char* name;
    Cap cap;
    Stage stage;
  };
  const Case cases[] = {
      {"1000 messages, taken", Cap::Messages, Stage::Taken},
      {"1000 messages, being sent", Cap::Messages, Stage::Sending},
      {"1000 messages, queued to the connection", Cap::Messages, Stage::Queued},
      {"recipient bytes, taken", Cap::RecipientBytes, Stage::Taken},
      {"recipient bytes, queued", Cap::RecipientBytes, Stage::Queued},
      {"relay-wide bytes, taken", Cap::RelayBytes, Stage::Taken},
      {"relay-wide bytes, queued", Cap::RelayBytes, Stage::Queued},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queues.retain([](const IdentityTag&, OfflineQueue&) { return false; });
    used = 0;
    tables.max_total = 1u << 28;
    tables.max_per_recipient = 1u << 24;
    std::size_t count = 3;
    if (c.cap == Cap::Messages) count = sessions::kMaxOfflineMessages;
    if (c.cap == Cap::RecipientBytes) tables.max_per_recipient = 3 * kCost10;
    if (c.cap == Cap::RelayBytes) tables.max_total = 3 * kCost10;
    for (std::size_t i = 0; i < count; ++i) store(who(1), offline_item(10));
    // The relay-wide cap is shared: an unrelated identity is refused as well.
    const IdentityTag probe = c.cap == Cap::RelayBytes ? who(2) : who(1);
    const std::uint64_t used_before = used.load();

    std::optional<PendingDelivery> pending = find_pending_for_identity(tables, who(1));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->items(), count);
    std::optional<PendingDelivery::Send> send;
    if (c.stage != Stage::Taken) send = pending->next();
    if (c.stage == Stage::Queued) pending->sent(*send, true);

    RejectionDelta overflow("queue_overflow");
    EXPECT_FALSE(fits(probe));
    EXPECT_EQ(overflow.count(), 1u);
    EXPECT_EQ(used.load(), used_before);

    if (c.stage == Stage::Queued) {
      send.reset();  // the connection wrote it: one place is free
      EXPECT_EQ(used.load(), used_before - kCost10);
      EXPECT_TRUE(fits(probe));
      EXPECT_FALSE(fits(probe));
    } else {
      EXPECT_EQ(pending->put_back(), count);
      EXPECT_FALSE(fits(probe));
    }
    pending.reset();
    EXPECT_EQ(used.load(), used_before);
  }
}

// Three stored items whose second send fails: the first leaves, the second and third go back
// in that order in front of an item stored meanwhile, the knock under a fresh id; the
// relay-wide count drops by the first only once the connection has written it.
TEST_F(DeliveryFixture, AFailedSendPutsTheRestBackInFrontOfNewerItems) {
  store(who(1), offline_item(10, 1));
  knocks.insert(who(1), who(9), knock_payload(2), 100, queues, circuits::SALVAGED_SOURCE);
  store(who(1), offline_item(30, 3));
  const std::uint64_t used_before = used.load();
  auto pending = find_pending_for_identity(tables, who(1));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->items(), 3u);
  EXPECT_EQ(pending->bytes(), kCost10 + 94u);
  EXPECT_EQ(knock_records(), 0u);

  auto first = pending->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(sealed_of(first->frame), Bytes(10, 1));
  EXPECT_EQ(first->time, 100u);
  pending->sent(*first, true);
  auto second = pending->next();
  ASSERT_TRUE(second);
  EXPECT_EQ(sealed_of(second->frame), knock_payload(2));
  EXPECT_FALSE(second->hold);  // knocks are not under the message caps
  pending->sent(*second, false);
  store(who(1), offline_item(5, 9));
  log::CaptureForTest capture;
  EXPECT_EQ(pending->put_back(), 2u);
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Re-queueing 2 undelivered offline items"));
  EXPECT_FALSE(pending->next());

  const OfflineQueue q = queue(who(1));
  ASSERT_EQ(q.items.size(), 3u);
  EXPECT_TRUE(q.items[0].knock);
  EXPECT_EQ(q.items[1].payload, Bytes(30, 3));
  EXPECT_EQ(q.items[2].payload, Bytes(5, 9));
  EXPECT_TRUE(q.taken.empty());
  EXPECT_EQ(q.bytes, 94u + 69u);
  knocks.with_knocks([&](const circuits::KnockBook& b) {
    ASSERT_EQ(b.records().size(), 1u);
    EXPECT_EQ(b.records().begin()->first, q.items[0].id);
    EXPECT_EQ(b.records().begin()->second.source, circuits::SALVAGED_SOURCE);
  });
  EXPECT_EQ(used.load(), used_before + 69u);  // the first is still on its way
  first.reset();                              // written
  EXPECT_EQ(used.load(), used_before + 69u - kCost10);
}

// The salvage of a connection that got delivered messages but did not write them files
// them back without the caps, which counted them all along: nothing acknowledged is dropped,
// and nothing is counted twice.
TEST_F(DeliveryFixture, SalvageFilesDeliveredMessagesWithoutTheCaps) {
  for (int i = 0; i < 1000; ++i) store(who(1), offline_item(10, static_cast<std::uint8_t>(i)));
  const std::uint64_t used_before = used.load();
  auto pending = find_pending_for_identity(tables, who(1));
  std::vector<std::shared_ptr<OfflineHold>> queued;  // what the connection's queue holds
  std::vector<OfflineItem> unsent;
  for (int i = 0; i < 2; ++i) {
    auto send = pending->next();
    pending->sent(*send, true);
    queued.push_back(send->hold);
    unsent.push_back(OfflineItem{sealed_of(send->frame), send->time, 0, false});
  }
  pending->sent(*pending->next(), false);  // the third send fails: the delivery stops
  pending.reset();
  EXPECT_FALSE(fits(who(1)));

  RejectionDelta overflow("queue_overflow");
  EXPECT_EQ(requeue_salvaged_messages(who(1), unsent, tables, queued), 0u);
  EXPECT_EQ(overflow.count(), 0u);
  const OfflineQueue q = queue(who(1));
  ASSERT_EQ(q.items.size(), 1000u);
  EXPECT_EQ(q.items[0].payload, Bytes(10, 0));  // salvaged, in front
  EXPECT_EQ(q.items[1].payload, Bytes(10, 1));
  EXPECT_EQ(q.items[2].payload, Bytes(10, 2));  // the undelivered rest
  EXPECT_TRUE(q.held->empty());
  EXPECT_EQ(q.bytes, 1000 * kCost10);
  EXPECT_EQ(used.load(), used_before);
  queued.clear();  // the salvaged items' holds end with them and give nothing back
  EXPECT_EQ(used.load(), used_before);
  EXPECT_FALSE(fits(who(1)));
}

// The salvage may file a message whose send succeeded before the delivery recorded it (or
// whose send the delivery believes failed): whichever way the delivery learns, one copy is
// kept and counted once.
TEST_F(DeliveryFixture, ASalvageAheadOfTheDeliveryKeepsOneCopy) {
  for (const bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "the delivery saw its send succeed" : "the delivery saw its send fail");
    queues.retain([](const IdentityTag&, OfflineQueue&) { return false; });
    used = 0;
    store(who(1), offline_item(10, 1));
    store(who(1), offline_item(20, 2));
    auto pending = find_pending_for_identity(tables, who(1));
    auto send = pending->next();
    ASSERT_EQ(requeue_salvaged_messages(who(1), {OfflineItem{sealed_of(send->frame), send->time, 0, false}}, tables,
                                        std::vector{send->hold}),
              0u);
    pending->sent(*send, queued);
    pending.reset();
    send.reset();
    const OfflineQueue q = queue(who(1));
    ASSERT_EQ(q.items.size(), 2u);
    EXPECT_EQ(q.items[0].payload, Bytes(10, 1));  // store order
    EXPECT_EQ(q.items[1].payload, Bytes(20, 2));
    EXPECT_TRUE(q.taken.empty());
    EXPECT_EQ(q.bytes, kCost10 + 84u);
    EXPECT_EQ(recount(who(1)), q.bytes);
    EXPECT_EQ(used.load(), q.bytes);
  }
}

// A delivery queued messages 1 and 2 to a connection that closed while it was sending 3; a
// knock and maybe a newer message wait behind. Whether the salvage of that connection files
// 1 and 2 (and 3, when its queueing was caught by the close) before or after the delivery
// puts back the rest, the queue ends in store order with one copy of each item, counted
// once.
TEST_F(DeliveryFixture, ASalvageOvertakingItsDeliveryKeepsStoreOrder) {
  struct Case {
    const char* name;
    bool in_flight_salvaged;  // the close caught message 3 in the connection's queue
    bool in_flight_queued;    // what the delivery learns of its send of 3
    bool newer_stored;        // a message is stored between the salvage and the put-back
    bool salvage_first;
  };
  const Case cases[] = {
      {"send of 3 refused, salvage first", false, false, false, true},
      {"3 salvaged, delivery saw it queued, salvage first", true, true, false, true},
      {"3 salvaged, delivery saw it refused, salvage first", true, false, false, true},
      {"salvage first, a newer message stored meanwhile", false, false, true, true},
      {"put-back first", false, false, false, false},
      {"3 salvaged, put-back first", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queues.retain([](const IdentityTag&, OfflineQueue&) { return false; });
    knocks.with_knocks([](circuits::KnockBook& b) {
      std::vector<std::uint64_t> ids;
      for (const auto& record : b.records()) ids.push_back(record.first);
      for (std::uint64_t id : ids) b.remove(id);
    });
    used = 0;
    for (std::uint8_t i = 1; i <= 3; ++i) store(who(1), offline_item(10, i));
    knocks.insert(who(1), who(9), knock_payload(4), 100, queues, circuits::SALVAGED_SOURCE);

    auto pending = find_pending_for_identity(tables, who(1));
    std::vector<PendingDelivery::Send> on_connection;
    std::vector<OfflineItem> unsent;
    std::vector<std::shared_ptr<OfflineHold>> holds;
    for (int i = 0; i < 2; ++i) {
      auto send = pending->next();
      pending->sent(*send, true);
      on_connection.push_back(*send);
    }
    auto in_flight = pending->next();
    ASSERT_EQ(sealed_of(in_flight->frame), Bytes(10, 3));
    if (c.in_flight_salvaged) on_connection.push_back(*in_flight);
    for (const auto& send : on_connection) {
      unsent.push_back(OfflineItem{sealed_of(send.frame), send.time, 0, false});
      holds.push_back(send.hold);
    }
    const auto salvage = [&] { EXPECT_EQ(requeue_salvaged_messages(who(1), unsent, tables, holds), 0u); };
    if (c.salvage_first) {
      salvage();
      pending->sent(*in_flight, c.in_flight_queued);
      if (c.newer_stored) store(who(1), offline_item(10, 5));
      pending->put_back();
    } else {
      pending->sent(*in_flight, c.in_flight_queued);
      pending->put_back();
      salvage();
    }
    pending.reset();
    in_flight.reset();
    on_connection.clear();
    holds.clear();

    const OfflineQueue q = queue(who(1));
    std::vector<std::string> expected = {"m1", "m2", "m3", "k4"};
    if (c.newer_stored) expected.push_back("m5");
    EXPECT_EQ(names_of(q), expected);
    EXPECT_TRUE(q.taken.empty());
    EXPECT_TRUE(!q.held || q.held->empty());
    const std::uint64_t messages = c.newer_stored ? 4 : 3;
    EXPECT_EQ(q.bytes, messages * kCost10);
    EXPECT_EQ(recount(who(1)), q.bytes);
    EXPECT_EQ(used.load(), q.bytes);
    ASSERT_EQ(q.items.size(), expected.size());
    EXPECT_TRUE(q.items[3].knock);
    knocks.with_knocks([&](const circuits::KnockBook& b) {
      ASSERT_EQ(b.records().size(), 1u);
      EXPECT_EQ(b.records().begin()->first, q.items[3].id);
    });
  }
}

// The same race through the real send path: the delivery waits for room on a connection
// that closes; its salvage runs before the delivery wakes to the close.
TEST_F(DeliveryFixture, ADeliveryWaitingOnAClosedConnectionReturnsItsRunInOrder) {
  SignalingContext ctx{clients, identities, tables, 259'200, {}, {}};
  for (std::uint8_t i = 1; i <= 4; ++i) store(who(1), offline_item(10, i));
  auto channel = sessions::new_outbound_channel(budget, sessions::SourceKey{});
  const ClientId id = sessions::draw_client_id();
  clients.insert(id, sessions::ClientHandle(id, TcpEndpoint{}, sessions::SourceKey{}, ByteArray<32>{}, channel.sender,
                                            std::chrono::steady_clock::now()));
  // Room on the connection for two deliveries only.
  const std::uint64_t frame_cost = sessions::outbound_cost(sealed_delivery_frame(Bytes(10, 1)));
  const std::uint64_t filler = sessions::kConnectionBudgetBytes - 2 * frame_cost;
  ASSERT_TRUE(channel.sender.outbox->connection_budget().try_take(filler));

  asio::io_context io;
  bool delivered = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await deliver_offline_items(ctx, *find_pending_for_identity(tables, who(1)), id);
        delivered = true;
      },
      asio::detached);
  for (int i = 0; i < 1000 && channel.sender.outbox->size() < 2; ++i) io.poll();
  ASSERT_EQ(channel.sender.outbox->size(), 2u);
  ASSERT_FALSE(delivered);  // waiting for room for the third

  // The connection ends: cancelled, and its queue salvaged before the delivery runs again.
  clients.remove(id);
  channel.sender.cancel.cancel();
  salvage_unsent_messages_now(ctx, who(1), std::move(channel.receiver));
  io.run();
  ASSERT_TRUE(delivered);
  channel.sender.outbox->connection_budget().release_taken(filler);

  const OfflineQueue q = queue(who(1));
  EXPECT_EQ(names_of(q), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  EXPECT_TRUE(q.taken.empty());
  EXPECT_EQ(q.bytes, 4 * kCost10);
  EXPECT_EQ(used.load(), 4 * kCost10);
}

// Expiry reaches items a delivery has taken, except the one being sent; an entry stays while
// messages of it are on their way, so their counts are not lost, and goes once they are out.
TEST_F(DeliveryFixture, ExpirySeesTakenItemsAndKeepsAnEntryWhileMessagesAreHeld) {
  const std::uint64_t now = 1'000'000;
  store(who(1), offline_item(10, 1, now - 4000));
  store(who(1), offline_item(20, 2, now - 4000));
  store(who(1), offline_item(30, 3, now - 10));
  auto pending = find_pending_for_identity(tables, who(1));
  auto send = pending->next();
  EXPECT_EQ(expire_offline_items(tables, now, 3600), 84u);
  {
    const OfflineQueue q = queue(who(1));
    ASSERT_EQ(q.taken.size(), 2u);
    EXPECT_EQ(q.taken[0].item.payload, Bytes(10, 1));  // being sent: left to the delivery
    EXPECT_EQ(q.taken[1].item.payload, Bytes(30, 3));
  }
  EXPECT_EQ(used.load(), kCost10 + 94u);

  pending->sent(*send, true);
  auto last = pending->next();
  ASSERT_TRUE(last);
  EXPECT_EQ(sealed_of(last->frame), Bytes(30, 3));
  pending->sent(*last, true);
  EXPECT_FALSE(pending->next());
  pending.reset();
  last.reset();
  EXPECT_EQ(expire_offline_items(tables, now + 10'000, 3600), 0u);
  EXPECT_TRUE(queues.contains(who(1)));  // one message is still on its way
  EXPECT_EQ(counted_messages(queue(who(1))).messages, 1u);
  send.reset();
  EXPECT_EQ(used.load(), 0u);
  EXPECT_EQ(expire_offline_items(tables, now + 10'000, 3600), 0u);
  EXPECT_FALSE(queues.contains(who(1)));
}

// A delivery that ends without finishing (its task dropped mid-send) puts everything back,
// the item it was sending included, and re-files its knocks.
TEST_F(DeliveryFixture, AnAbandonedDeliveryPutsItsItemsBack) {
  store(who(1), offline_item(10, 1));
  knocks.insert(who(1), who(9), knock_payload(7), 100, queues, circuits::SALVAGED_SOURCE);
  const std::uint64_t used_before = used.load();
  std::shared_ptr<OfflineHold> in_flight;
  {
    auto pending = find_pending_for_identity(tables, who(1));
    in_flight = pending->next()->hold;
  }
  EXPECT_EQ(in_flight->state(), OfflineHold::State::Done);
  in_flight.reset();
  const OfflineQueue q = queue(who(1));
  ASSERT_EQ(q.items.size(), 2u);
  EXPECT_EQ(q.items[0].payload, Bytes(10, 1));
  EXPECT_TRUE(q.items[1].knock);
  EXPECT_TRUE(q.taken.empty());
  EXPECT_EQ(knock_records(), 1u);
  EXPECT_EQ(used.load(), used_before);
  EXPECT_EQ(q.bytes, kCost10);
}

// Through the real send path: the delivered messages ride on the connection's queue with
// their places, and a salvage of that queue files them back although the caps are full.
TEST_F(DeliveryFixture, DeliveredMessagesCountUntilTheWriterTakesThem) {
  tables.max_per_recipient = 3 * kCost10;
  SignalingContext ctx{clients, identities, tables, 259'200, {}, {}};
  for (std::uint8_t i = 1; i <= 3; ++i) store(who(1), offline_item(10, i));
  auto channel = sessions::new_outbound_channel(budget, sessions::SourceKey{});
  const ClientId id = sessions::draw_client_id();
  clients.insert(id, sessions::ClientHandle(id, TcpEndpoint{}, sessions::SourceKey{}, ByteArray<32>{}, channel.sender,
                                            std::chrono::steady_clock::now()));
  auto run = [](auto task) {
    asio::io_context io;
    asio::co_spawn(io, std::move(task), asio::detached);
    io.run();
  };
  run(deliver_offline_items(ctx, *find_pending_for_identity(tables, who(1)), id));
  EXPECT_EQ(channel.sender.outbox->size(), 3u);
  EXPECT_FALSE(fits(who(1)));

  // The connection wrote the first, then closed; the other two come back.
  (void)channel.receiver.try_pop();
  EXPECT_EQ(used.load(), 2 * kCost10);
  EXPECT_TRUE(fits(who(1)));
  EXPECT_FALSE(fits(who(1)));
  clients.remove(id);
  RejectionDelta overflow("queue_overflow");
  run(salvage_unsent_messages(ctx, who(1), {}, std::move(channel.receiver)));
  EXPECT_EQ(overflow.count(), 0u);
  const OfflineQueue q = queue(who(1));
  ASSERT_EQ(q.items.size(), 3u);
  EXPECT_EQ(q.items[0].payload, Bytes(10, 2));
  EXPECT_EQ(q.items[1].payload, Bytes(10, 3));
  EXPECT_EQ(q.items[2].payload, Bytes(10, 0xEE));
  EXPECT_EQ(used.load(), 3 * kCost10);
  EXPECT_EQ(q.bytes, 3 * kCost10);
}

// Deliveries, their connection's writer and salvage, stores and the sweep on their own
// threads, as in the server: stores never pass the per-recipient cap, no salvage drops a
// delivered message, and at the end every accepted message is either written or still
// stored, exactly once, with the byte counts matching the items.
TEST_F(DeliveryFixture, ConcurrentDeliveriesStoresSalvagesAndSweepsKeepExactAccounts) {
  constexpr std::uint64_t kCap = 40 * (8 + 64);
  tables.max_per_recipient = kCap;
  std::mutex identity_lock;  // stands in for the identity's lock of IDENTITY_LOCKS
  struct Queued {
    Bytes payload;
    std::shared_ptr<OfflineHold> hold;
  };
  std::mutex connection_mutex;
  std::deque<Queued> connection;  // the connection's outbound queue
  std::mutex written_mutex;
  std::vector<std::uint64_t> written;
  std::vector<std::uint64_t> accepted;
  std::atomic<bool> over_cap{false};
  std::atomic<std::size_t> salvage_drops{0};
  std::atomic<bool> done{false};
  const auto id_of = [](const Bytes& payload) {
    std::uint64_t id = 0;
    std::memcpy(&id, payload.data(), sizeof id);
    return id;
  };

  std::atomic<std::size_t> written_count{0};
  std::thread storer([&] {
    // Until enough went every way, within a bound whatever the scheduling.
    for (std::uint64_t n = 1; n <= 200'000 && (n <= 2000 || written_count < 300); ++n) {
      std::this_thread::yield();
      Bytes payload(8);
      std::memcpy(payload.data(), &n, sizeof n);
      std::lock_guard lock(identity_lock);
      if (requeue_salvaged_messages(who(1), {OfflineItem{payload, 100, 0, false}}, tables) != 0) continue;
      accepted.push_back(n);
      // The messages the relay has for the identity: on the connection's queue, then in the
      // store (an item only moves from the store to the connection before it leaves both).
      std::set<std::uint64_t> ids;
      {
        std::lock_guard connection_lock(connection_mutex);
        for (const Queued& q : connection) ids.insert(id_of(q.payload));
      }
      queues.with_shared(who(1), [&](const OfflineQueue& q) {
        for (const OfflineItem& item : q.items) ids.insert(id_of(item.payload));
        for (const sessions::TakenItem& t : q.taken) ids.insert(id_of(t.item.payload));
      });
      if (ids.size() > kCap / (8 + 64)) over_cap = true;
    }
  });
  auto deliverer = [&](unsigned seed) {
    std::mt19937 rng(seed);
    while (!done) {
      std::optional<PendingDelivery> pending;
      {
        std::lock_guard lock(identity_lock);
        pending = find_pending_for_identity(tables, who(1));
      }
      if (!pending) {
        std::this_thread::yield();
        continue;
      }
      while (auto send = pending->next()) {
        const bool queued = rng() % 8 != 0;
        if (queued) {
          std::lock_guard lock(connection_mutex);
          connection.push_back(Queued{sealed_of(send->frame), send->hold});
        }
        pending->sent(*send, queued);
        if (!queued) break;
      }
    }
  };
  std::thread deliverer_a(deliverer, 1);
  std::thread deliverer_b(deliverer, 2);
  std::thread writer([&] {
    std::mt19937 rng(3);
    while (!done) {
      std::deque<Queued> taken;
      {
        std::lock_guard lock(connection_mutex);
        if (rng() % 16 == 0) {
          taken.swap(connection);  // the connection closed: its queue is salvaged
        } else if (!connection.empty()) {
          taken.push_back(std::move(connection.front()));
          connection.pop_front();
        }
      }
      if (taken.size() == 1 && rng() % 16 != 0) {
        std::lock_guard lock(written_mutex);
        written.push_back(id_of(taken.front().payload));
        ++written_count;
        continue;  // written: its hold ends with it
      }
      std::vector<OfflineItem> items;
      std::vector<std::shared_ptr<OfflineHold>> holds;
      for (Queued& q : taken) {
        items.push_back(OfflineItem{std::move(q.payload), 100, 0, false});
        holds.push_back(std::move(q.hold));
      }
      std::lock_guard lock(identity_lock);
      salvage_drops += requeue_salvaged_messages(who(1), std::move(items), tables, holds);
    }
  });
  std::thread sweeper([&] {
    while (!done) {
      (void)expire_offline_items(tables, 1000, 1u << 30);
      queues.for_each([](const IdentityTag&, const OfflineQueue& q) { (void)counted_messages(q); });
    }
  });
  storer.join();
  done = true;
  for (std::thread* t : {&deliverer_a, &deliverer_b, &writer, &sweeper}) t->join();
  for (Queued& q : connection) written.push_back(id_of(q.payload));
  connection.clear();

  EXPECT_FALSE(over_cap.load());
  EXPECT_EQ(salvage_drops.load(), 0u);
  const OfflineQueue q = queue(who(1));
  EXPECT_TRUE(q.taken.empty());
  std::vector<std::uint64_t> seen = written;
  for (const OfflineItem& item : q.items) seen.push_back(id_of(item.payload));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, accepted);
  EXPECT_GE(written.size(), 300u);
  EXPECT_EQ(recount(who(1)), q.bytes);
  EXPECT_EQ(used.load(), q.bytes);
}

}  // namespace
}  // namespace morvi::signaling
