// A closed connection's share of the circuit tables: the pending asks it made and the sides
// of the pairs it held, over real session tables.

#include <functional>
#include <string>

#include "circuit_test_support.hpp"
#include "circuits/pair_locks.hpp"
#include "handlers_fixture.hpp"
#include "metrics/metrics.hpp"

namespace morvi::circuits {
namespace {

namespace control = protocol::control;
using test::at;
using test::client;
using test::Conn;
using test::key_of;
using test::keyed_source;

// Between collecting a closed connection's asks and removing them, another task may have
// filed an ask under the same key; only the very ask that was collected goes.
TEST(PendingAsksOfAClosedConnection, OnlyTheCollectedAskIsRemoved) {
  struct Case {
    std::string name;
    std::function<void(FairShare&, const AskKey&)> meanwhile;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](FairShare&, const AskKey&) {}, true},
      {"filed again later by the same connection",
       [](FairShare& p, const AskKey& k) { (void)p.insert(k, test::pending(at(5), keyed_source(1), 1)); }, false},
      {"filed again at the same instant by another connection",
       [](FairShare& p, const AskKey& k) { (void)p.insert(k, test::pending(at(0), keyed_source(2), 2)); }, false},
      {"already gone", [](FairShare& p, const AskKey& k) { (void)p.remove_if(k, [](const PendingAsk&) { return true; }); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FairShare pending;
    const AskKey mine = test::ask_key(AskKey::kPair, 1);
    const AskKey theirs = test::ask_key(AskKey::kBlind, 2);
    (void)pending.insert(mine, test::pending(at(0), keyed_source(1), 1));
    (void)pending.insert(theirs, test::pending(at(0), keyed_source(3), 3));

    const std::vector<MadeAsk> made = pending_asks_of(pending, client(1));
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].key, mine);
    EXPECT_EQ(made[0].asked_at, at(0));
    EXPECT_EQ(made[0].client, client(1));

    c.meanwhile(pending, mine);
    const std::optional<PendingAsk> before = pending.asks().get(mine);
    release_unchanged_asks(pending, made);

    const std::optional<PendingAsk> after = pending.asks().get(mine);
    if (c.removed) {
      EXPECT_FALSE(after);
    } else {
      ASSERT_TRUE(after);
      EXPECT_EQ(after->asked_at, before->asked_at);
      EXPECT_EQ(after->client_id, before->client_id);
    }
    EXPECT_TRUE(pending.asks().contains(theirs));
    // The kept ask is still accounted, the removed one no longer.
    EXPECT_TRUE(pending.consistent_for_test());
    EXPECT_EQ(pending.circuit_total_for_test(), after ? 1u : 0u);
  }
}

struct TeardownFixture : test::HandlersFixture {
  // c asks first, then d: each side's CircuitCreatedV3.
  std::pair<control::CircuitCreatedV3, control::CircuitCreatedV3> blind_pair(Conn& c, Conn& d, std::uint8_t token) {
    control_from(c, blind_ask(token));
    control_from(d, blind_ask(token));
    auto cc = of<control::CircuitCreatedV3>(drain(c));
    auto cd = of<control::CircuitCreatedV3>(drain(d));
    EXPECT_EQ(cc.size(), 1u);
    EXPECT_EQ(cd.size(), 1u);
    return {cc.at(0), cd.at(0)};
  }

  BlindTag blind_row_of(const CircuitId& side) const { return BlindTag{tables.circuits.get(side)->row.tag}; }

  std::optional<std::vector<CircuitId>> memberships_of(const Conn& c) const {
    return tables.blind_memberships.get(sessions::id_tag(c.identity));
  }

  void mark_resumed(const Conn& c) {
    clients.with(c.id, [](sessions::ClientHandle& h) { h.circuits.first_ask_done = true; });
  }
};

// A member whose peer is still connected leaves its mutual pair as it is, for the peer and
// for its own resume; the last member to leave marks the row, and an earlier mark stays.
TEST_F(TeardownFixture, MutualPairIsMarkedOnlyOnceNoMemberIsLeft) {
  const double gauge_before = metrics::circuits_total().value();
  Conn a = connect(key_of(1));
  Conn b = connect(key_of(2));
  const auto sides = pair(a, b);
  const PairTag tag = sessions::pair_tag(key_of(1), key_of(2));
  const Instant t1 = std::chrono::steady_clock::now();

  disconnect(b, t1);
  ASSERT_TRUE(tables.pairs.contains(tag));
  EXPECT_FALSE(tables.pairs.get(tag)->pending_since.has_value());
  EXPECT_TRUE(tables.circuits.contains(sides.first.circuit_id));
  EXPECT_TRUE(tables.circuits.contains(sides.second.circuit_id));
  EXPECT_EQ(metrics::circuits_total().value() - gauge_before, 2);
  EXPECT_TRUE(drain(a).empty());

  disconnect(a, t1 + std::chrono::seconds(3));
  EXPECT_EQ(tables.pairs.get(tag)->pending_since, t1 + std::chrono::seconds(3));

  // Two members that leave at the same moment each see the other gone: the first mark wins.
  Conn c = connect(key_of(3));
  Conn d = connect(key_of(4));
  (void)pair(c, d);
  const PairTag cd = sessions::pair_tag(key_of(3), key_of(4));
  std::optional<sessions::ClientHandle> d_removed = clients.remove(d.id);
  disconnect(c, t1);
  release_circuits(ctx, d.id, d_removed->circuits, t1 + std::chrono::seconds(1));
  EXPECT_EQ(tables.pairs.get(cd)->pending_since, t1);
}

// A side that a resume has already handed to a newer connection (its leg names that owner)
// is not the closing connection's to mark or end, even while its record still lists it.
TEST_F(TeardownFixture, SideOwnedByAnotherConnectionIsSkipped) {
  for (const bool blinded : {false, true}) {
    SCOPED_TRACE(blinded ? "blinded pair" : "mutual pair");
    const std::uint8_t n = blinded ? 10 : 20;
    Conn a = connect(key_of(n));
    Conn b = connect(key_of(n + 1));
    const auto sides = blinded ? blind_pair(a, b, n) : pair(a, b);
    Conn a2 = connect(key_of(n));
    tables.circuits.with(sides.first.circuit_id, [&](CircuitLeg& leg) { leg.owner_client = a2.id; });
    tables.circuits.with(sides.second.circuit_id, [&](CircuitLeg& leg) { leg.peer_client = a2.id; });
    (void)clients.remove(b.id);  // the peer is gone: a side a owned would be marked or ended now

    disconnect(a);
    EXPECT_TRUE(tables.circuits.contains(sides.first.circuit_id));
    EXPECT_TRUE(tables.circuits.contains(sides.second.circuit_id));
    if (blinded) {
      const auto row = tables.blind_pairs.get(blind_row_of(sides.first.circuit_id));
      ASSERT_TRUE(row);
      EXPECT_FALSE(row->waiting_since.has_value());
      EXPECT_FALSE(memberships_of(a));
    } else {
      const auto row = tables.pairs.get(sessions::pair_tag(key_of(n), key_of(n + 1)));
      ASSERT_TRUE(row);
      EXPECT_FALSE(row->pending_since.has_value());
    }
    EXPECT_TRUE(drain(a2).empty());
  }
}

// The leaving member c of a blinded pair with d: the pair ends at once when d is gone or c is
// already back on a connection that has made its first ask, as long as the pair's lock is
// free; otherwise c's side waits in blind_memberships for its identity's next first ask.
TEST_F(TeardownFixture, BlindedSideEndsOrWaitsForTheNextFirstAsk) {
  enum class Back { No, Registered, Resumed };
  struct Case {
    std::string name;
    bool peer_left_first;
    Back back;
    bool lock_busy;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"peer connected", false, Back::No, false, false},
      {"peer gone, lock free", true, Back::No, false, true},
      {"peer gone, lock busy", true, Back::No, true, false},
      {"peer connected, member back and asked", false, Back::Resumed, false, true},
      {"peer connected, member back but not asked yet", false, Back::Registered, false, false},
      {"peer connected, member back and asked, lock busy", false, Back::Resumed, true, false},
  };
  std::uint8_t n = 40;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    n = static_cast<std::uint8_t>(n + 2);
    const double gauge_before = metrics::circuits_total().value();
    Conn c = connect(key_of(n));
    Conn d = connect(key_of(n + 1));
    const auto sides = blind_pair(c, d, n);
    const CircuitId& side_c = sides.first.circuit_id;
    const CircuitId& side_d = sides.second.circuit_id;
    const BlindTag tag = blind_row_of(side_c);
    const Instant t1 = std::chrono::steady_clock::now();
    const Instant t2 = t1 + std::chrono::seconds(2);

    if (k.peer_left_first) disconnect(d, t1);
    std::optional<Conn> c2;
    if (k.back != Back::No) {
      c2 = connect(key_of(n));
      if (k.back == Back::Resumed) mark_resumed(*c2);
    }
    std::optional<PairLockGuard> held;
    if (k.lock_busy) held = try_lock_blind(tag.bytes);
    disconnect(c, t2);
    held.reset();

    if (k.ends) {
      EXPECT_FALSE(tables.blind_pairs.contains(tag));
      EXPECT_FALSE(tables.circuits.contains(side_c));
      EXPECT_FALSE(tables.circuits.contains(side_d));
      EXPECT_FALSE(memberships_of(c));
      EXPECT_FALSE(memberships_of(d));
      EXPECT_EQ(tables.pair_shares.identity_count(sessions::id_tag(c.identity)), 0u);
      EXPECT_EQ(tables.pair_shares.identity_count(sessions::id_tag(d.identity)), 0u);
      EXPECT_EQ(metrics::circuits_total().value(), gauge_before);
      if (!k.peer_left_first) {
        EXPECT_EQ(of<control::CircuitClosed>(drain(d)), (std::vector<control::CircuitClosed>{{side_d, 0}}));
      }
    } else {
      const auto row = tables.blind_pairs.get(tag);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->waiting_since, k.peer_left_first ? t1 : t2);
      EXPECT_EQ(memberships_of(c), std::vector<CircuitId>{side_c});
      EXPECT_EQ(metrics::circuits_total().value() - gauge_before, 2);
      if (!k.peer_left_first) {
        EXPECT_TRUE(drain(d).empty());
      }
    }
    if (c2) {
      EXPECT_TRUE(drain(*c2).empty());
    }
  }
}

// A side left for the identity's next first ask: when the member comes back and asks, the old
// pair ends there and the peer is told.
TEST_F(TeardownFixture, BlindedSideLeftBehindEndsAtTheMembersNextFirstAsk) {
  Conn c = connect(key_of(3));
  Conn d = connect(key_of(4));
  const auto sides = blind_pair(c, d, 0x5A);
  disconnect(d);
  EXPECT_EQ(memberships_of(d), std::vector<CircuitId>{sides.second.circuit_id});
  EXPECT_EQ(tables.blind_pairs.size(), 1u);

  const double ended = test::metric_value("morvi_blind_rows_ended_at_publish_total");
  Conn d2 = connect(key_of(4));
  control_from(d2, ask_for(key_of(99)));
  EXPECT_TRUE(tables.blind_pairs.empty());
  EXPECT_EQ(of<control::CircuitClosed>(drain(c)), (std::vector<control::CircuitClosed>{{sides.first.circuit_id, 0}}));
  EXPECT_FALSE(memberships_of(d));
  EXPECT_EQ(test::metric_value("morvi_blind_rows_ended_at_publish_total") - ended, 1);
}

}  // namespace
}  // namespace morvi::circuits
