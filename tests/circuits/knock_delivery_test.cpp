/*
 * Checks the two ways a knock can reach its target: pushed at once to a live connection, or stored
 * in the offline queue when there is none. The fixture builds the session tables by hand, and each
 * test decides whether the target is connected before it delivers. A connection that has published
 * no identity must not count as live.
 */
#include "circuits/knock_delivery.hpp"

#include <gtest/gtest.h>

#include "protocol/unified_frame.hpp"

namespace morvi::circuits {
namespace {

struct KnockDeliveryFixture : ::testing::Test {
  sessions::ClientsMap clients;
  sessions::IdentityIndex identities;
  OfflineQueues queues{4};
  KnockStore knocks{16'777'216};
  // Built from the four tables above, so it has to be declared after them: members are initialised
  // in declaration order.
  KnockTables tables{clients, identities, queues, knocks};
  std::shared_ptr<sessions::OutboundBudget> budget = std::make_shared<sessions::OutboundBudget>(1u << 30);
  IdentityTag target = [] {
    IdentityTag t;
    t.bytes.fill(0xAA);
    return t;
  }();
  IdentityTag asker = [] {
    IdentityTag t;
    t.bytes.fill(0xBB);
    return t;
  }();
  Bytes knock = Bytes(5120, 3);

  sessions::OutboundReceiver connect_target(bool published) {
    auto channel = sessions::new_outbound_channel(budget, sessions::SourceKey{});
    const auto id = sessions::draw_client_id();
    sessions::ClientHandle handle(id, TcpEndpoint{}, sessions::SourceKey{}, {}, channel.sender,
                                  std::chrono::steady_clock::now());
    // The handle's identity is the only thing that differs between the two kinds of connection;
    // both are entered in the map and the index.
    if (published) handle.identity = sessions::IdentityKey{};
    clients.insert(id, std::move(handle));
    identities.insert(target, id);
    return std::move(channel.receiver);
  }
};

TEST_F(KnockDeliveryFixture, LiveTargetGetsTheKnockAsASealedDelivery) {
  auto rx = connect_target(true);
  deliver_knock(target, asker, knock, SALVAGED_SOURCE, tables);
  auto item = rx.try_pop();
  ASSERT_TRUE(item);
  auto frame = protocol::UnifiedFrame::decode(item->message);
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::get<protocol::control::SealedDelivery>(std::get<protocol::ControlMessage>(frame->body)).sealed, knock);
  EXPECT_FALSE(queues.contains(target));
}

TEST_F(KnockDeliveryFixture, OfflineTargetGetsItStored) {
  deliver_knock(target, asker, knock, SALVAGED_SOURCE, tables);
  auto q = queues.get(target);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->items.size(), 1u);
  EXPECT_TRUE(q->items[0].knock);
  // The book and the queue must agree on the id. Target and asker have different bytes, so
  // swapping them would make this lookup fail.
  EXPECT_EQ(knocks.with_knocks([&](KnockBook& b) { return b.latest_of(target, asker); }), q->items[0].id);
}

TEST_F(KnockDeliveryFixture, UnpublishedConnectionIsNotATarget) {
  auto rx = connect_target(false);
  // The index does name this connection, so the refusal comes from the missing identity and not
  // from a failed lookup.
  EXPECT_FALSE(send_knock_live(target, knock, clients, identities));
}

}  // namespace
}  // namespace morvi::circuits
