/*
 * Tests the two books behind the knock store: the quota book, which counts knocks per sending
 * identity in a time window, and the knock book, which files stored knocks by target, sender and
 * source within a byte budget. Knock tests insert through the book, which also writes the item
 * into the target's offline queue, and then compare both sides. Much of the coverage is about who
 * loses a knock when a limit is hit: a sender's own earlier knock, the heaviest source, or the
 * newcomer. RejectionDelta counts refusals and evictions from the point where it is created, so
 * its place among the inserts matters.
 */
#include "circuits/knock_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "../support/rejection_counts.hpp"

namespace morvi::circuits {
namespace {

using namespace std::chrono_literals;
using morvi::testing::RejectionDelta;

// Puts kind in byte 0 and the low 24 bits of n in the next three, so target(1) and sender(1)
// differ, and numbers below 2^24 give distinct tags.
IdentityTag tag(std::uint32_t n, std::uint8_t kind = 0) {
  IdentityTag t;
  t.bytes[0] = kind;
  t.bytes[1] = static_cast<std::uint8_t>(n >> 16);
  t.bytes[2] = static_cast<std::uint8_t>(n >> 8);
  t.bytes[3] = static_cast<std::uint8_t>(n);
  return t;
}
IdentityTag target(std::uint32_t n) { return tag(n, 0xA0); }
IdentityTag sender(std::uint32_t n) { return tag(n, 0xB0); }
// Only the low 16 bits of n are kept, so numbers must stay below 65536 to mean different sources.
// The fixed first byte keeps them all apart from SALVAGED_SOURCE, whose digest is all 0xFF.
SourceKey keyed(std::uint32_t n) {
  SourceKey s{SourceKey::kKeyed, {}};
  s.digest[0] = 0x5C;
  s.digest[30] = static_cast<std::uint8_t>(n >> 8);
  s.digest[31] = static_cast<std::uint8_t>(n);
  return s;
}
SourceKey unkeyed(std::uint8_t salt = 0) {
  SourceKey s;  // a tag-0 source whatever its digest bytes say
  s.digest[0] = salt;
  return s;
}
Bytes knock(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

// The knock items of a target's queue, as (id, first byte) in queue order.
std::vector<std::pair<std::uint64_t, std::uint8_t>> items_of(OfflineQueues& q, const IdentityTag& t) {
  // A target without a queue gives an empty list, and an item with an empty payload shows 0 as its
  // first byte.
  return q
      .with_shared(t,
                   [](const sessions::OfflineQueue& queue) {
                     std::vector<std::pair<std::uint64_t, std::uint8_t>> out;
                     for (const auto& i : queue.items) out.emplace_back(i.id, i.payload.empty() ? 0 : i.payload[0]);
                     return out;
                   })
      .value_or(std::vector<std::pair<std::uint64_t, std::uint8_t>>{});
}

// ---- quota -------------------------------------------------------------------------

TEST(KnockQuota, HundredPerWindowAndTheWindowEdge) {
  QuotaBook quota;
  const auto t0 = KnockInstant{} + 1000s;
  RejectionDelta refused("knock_quota");
  // The first knock, at t0, opens the window; the other 99 follow within it and use up the quota.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(quota.admit(sender(1), keyed(1), t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(quota.admit(sender(1), keyed(1), t0 + 500s));
  EXPECT_FALSE(quota.admit(sender(1), keyed(1), t0 + 86400s));  // exactly one window later
  EXPECT_EQ(refused.count(), 2u);
  // One nanosecond more starts a new window whose count is this knock.
  EXPECT_TRUE(quota.admit(sender(1), keyed(1), t0 + 86400s + 1ns));
  // The admit above was the first of the new window, so 99 more fill it to 100 and the next one is
  // refused.
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(quota.admit(sender(1), keyed(1), t0 + 86401s));
  EXPECT_FALSE(quota.admit(sender(1), keyed(1), t0 + 86401s));
  // Another identity has its own window.
  EXPECT_TRUE(quota.admit(sender(2), keyed(1), t0 + 86401s));
}

TEST(KnockQuota, PerSourceShareOfTheTable) {
  QuotaBook quota(32);  // share = 32 / 16 = 2 identities per keyed source
  const auto t0 = KnockInstant{} + 10s;
  EXPECT_TRUE(quota.admit(sender(1), keyed(7), t0));
  EXPECT_TRUE(quota.admit(sender(2), keyed(7), t0));
  RejectionDelta refused("knock_quota");
  EXPECT_FALSE(quota.admit(sender(3), keyed(7), t0 + 1s));
  EXPECT_EQ(refused.count(), 1u);
  // A refused identity must leave no window behind, or refusals would themselves use up the table.
  EXPECT_FALSE(quota.has_window(sender(3)));
  // Known identities of that source go on; unkeyed sources have no share.
  EXPECT_TRUE(quota.admit(sender(1), keyed(7), t0 + 2s));
  // Each salt differs, yet all ten land in one unkeyed pool. With the two keyed windows that makes
  // 12 of 32, so the table limit plays no part here.
  for (std::uint32_t i = 10; i < 20; ++i) EXPECT_TRUE(quota.admit(sender(i), unkeyed(static_cast<std::uint8_t>(i)), t0));
  EXPECT_EQ(quota.attributed_identities(unkeyed()), 10u);
  // Once the source's windows have expired, the purge makes room.
  EXPECT_TRUE(quota.admit(sender(3), keyed(7), t0 + 86400s + 1ns));
  EXPECT_EQ(quota.attributed_identities(keyed(7)), 1u);
}

TEST(KnockQuota, FullTableGivesUpTheLongestListsOldest) {
  // 4 / 16 rounds down to 0, but the share does not go below 1, so a keyed source can still get a
  // window in a tiny table.
  QuotaBook quota(4);  // share 1 per keyed source
  const auto t0 = KnockInstant{} + 10s;
  EXPECT_TRUE(quota.admit(sender(1), unkeyed(), t0));
  EXPECT_TRUE(quota.admit(sender(2), unkeyed(), t0));
  EXPECT_TRUE(quota.admit(sender(3), unkeyed(), t0));
  EXPECT_TRUE(quota.admit(sender(4), keyed(1), t0));
  ASSERT_EQ(quota.window_count(), 4u);
  // The table is full with three unkeyed windows and one of keyed(1). The newcomer takes the place
  // of the oldest in the longest list, so the pool drops from 3 to 2 and the total stays at 4.
  EXPECT_TRUE(quota.admit(sender(5), keyed(2), t0 + 1s));
  EXPECT_EQ(quota.window_count(), 4u);
  EXPECT_FALSE(quota.has_window(sender(1)));  // the unkeyed pool held the longest list
  EXPECT_TRUE(quota.has_window(sender(2)));
  EXPECT_TRUE(quota.has_window(sender(4)));
  EXPECT_EQ(quota.attributed_identities(unkeyed()), 2u);
}

TEST(KnockQuota, PurgeDropsOnlyExpiredWindows) {
  QuotaBook quota;
  const auto t0 = KnockInstant{} + 10s;
  quota.admit(sender(1), keyed(1), t0);
  quota.admit(sender(2), keyed(1), t0 + 100s);
  // The first window is 86400s and 1ns old and goes; the second is 100s younger and stays.
  quota.purge_quota_windows(t0 + 86400s + 1ns);
  EXPECT_FALSE(quota.has_window(sender(1)));
  EXPECT_TRUE(quota.has_window(sender(2)));
  EXPECT_EQ(quota.attributed_identities(keyed(1)), 1u);
  quota.purge_quota_windows(t0);  // a clock reading before the start expires nothing
  EXPECT_TRUE(quota.has_window(sender(2)));
}

// ---- knocks --------------------------------------------------------------------------

struct KnockFixture : ::testing::Test {
  explicit KnockFixture(std::uint64_t budget = 16'777'216) : book(budget) {}
  OfflineQueues queues{4};
  KnockBook book;

  // Checks that each record is listed in its source's share and has a knock item of the same id
  // and size in its target's queue, and that the record sizes add up to bytes_used. It starts from
  // the records, so a queue item without a record is not noticed. A test that files a record by
  // itself must put the item in the queue before calling this.
  void check_invariants() {
    std::uint64_t bytes = 0;
    for (const auto& entry : book.records()) {
      const std::uint64_t id = entry.first;
      const KnockRecord& record = entry.second;
      bytes += record.size;
      const SenderShare* share = book.share_of(record.source);
      ASSERT_NE(share, nullptr);
      EXPECT_TRUE(share->ids.contains(id));
      bool found = false;
      queues.with_shared(record.target, [&](const sessions::OfflineQueue& q) {
        for (const auto& i : q.items) found |= i.knock && i.id == id && i.payload.size() == record.size;
      });
      EXPECT_TRUE(found) << "knock " << id << " has no item";
    }
    EXPECT_EQ(bytes, book.bytes_used());
  }
};

TEST(KnockSenderShare, DerivedFromTheBudget) {
  // The share is a sixteenth of the budget, rounded down, but at least 5120 bytes: 81'935 / 16
  // still gives 5120, 81'936 / 16 gives 5121, and a budget of 0 gives the minimum.
  EXPECT_EQ(KnockBook(16'777'216).sender_share_bytes(), 1'048'576u);
  EXPECT_EQ(KnockBook(81'920).sender_share_bytes(), 5120u);
  EXPECT_EQ(KnockBook(81'935).sender_share_bytes(), 5120u);
  EXPECT_EQ(KnockBook(81'936).sender_share_bytes(), 5121u);
  EXPECT_EQ(KnockBook(0).sender_share_bytes(), 5120u);
}

TEST(KnockSalvagedSource, IsKeyedAllOnes) {
  // Being keyed, it is one source with a share of its own and not part of the unkeyed pool.
  EXPECT_EQ(SALVAGED_SOURCE.tag, 1);
  for (auto b : SALVAGED_SOURCE.digest) EXPECT_EQ(b, 0xFF);
}

TEST_F(KnockFixture, StoresAsKnockItemWithAccounting) {
  book.insert(target(1), sender(1), knock(5120, 3), 1234, queues, keyed(1));
  const auto items = items_of(queues, target(1));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].first, 1u);
  queues.with_shared(target(1), [](const sessions::OfflineQueue& q) {
    EXPECT_EQ(q.bytes, 0u);  // knocks are not charged to the queue
    EXPECT_TRUE(q.items[0].knock);
    EXPECT_EQ(q.items[0].time, 1234u);
  });
  EXPECT_EQ(book.bytes_used(), 5120u);
  EXPECT_EQ(book.count_for_target(target(1)), 1u);
  EXPECT_EQ(book.latest_of(target(1), sender(1)), 1u);
  check_invariants();
}

TEST_F(KnockFixture, SecondKnockOfASenderReplacesInPlaceEvenAtTheTargetCap) {
  // Each knock has its own sender and its own source, so nothing is replaced and no source holds
  // more than one.
  for (std::uint32_t i = 0; i < 199; ++i) book.insert(target(1), sender(100 + i), knock(10, 1), 1, queues, keyed(i));
  book.insert(target(1), sender(1), knock(10, 7), 1, queues, keyed(500));
  book.insert(target(1), std::nullopt, knock(10, 1), 1, queues, keyed(501));  // no room now? it drops
  ASSERT_EQ(book.count_for_target(target(1)), 200u);
  // Created after the dropped knock above, so that drop is not counted and the replacement must
  // show zero.
  RejectionDelta evicted("knock_evicted");
  const auto old_id = *book.latest_of(target(1), sender(1));
  book.insert(target(1), sender(1), knock(12, 9), 77, queues, keyed(600));
  EXPECT_EQ(evicted.count(), 0u);
  EXPECT_EQ(book.count_for_target(target(1)), 200u);
  const auto new_id = *book.latest_of(target(1), sender(1));
  EXPECT_GT(new_id, old_id);
  EXPECT_FALSE(book.records().contains(old_id));
  EXPECT_EQ(book.records().at(new_id).size, 12u);
  EXPECT_EQ(book.records().at(new_id).source, keyed(600));
  // The record moved to the source of the new knock, and a source left with no knocks loses its
  // share entry.
  EXPECT_EQ(book.share_of(keyed(500)), nullptr);
  // Same place in the queue, new bytes and time.
  const auto items = items_of(queues, target(1));
  EXPECT_EQ(items[199], std::make_pair(new_id, std::uint8_t{9}));
  check_invariants();
}

TEST_F(KnockFixture, ReplacementAfterTheItemWasTakenStoresAfresh) {
  book.insert(target(1), sender(1), knock(10, 1), 1, queues, keyed(1));
  // The book is not told, so it still has a record for id 1 with no item behind it. The next
  // insert from this sender finds nothing to replace in the queue, and must drop the stale record
  // and not count the target twice.
  queues.remove(target(1));  // a delivery took the queue
  book.insert(target(1), sender(1), knock(10, 2), 2, queues, keyed(1));
  EXPECT_EQ(book.count_for_target(target(1)), 1u);
  EXPECT_EQ(book.records().size(), 1u);
  // The id taken for the failed replacement is skipped.
  EXPECT_EQ(items_of(queues, target(1)), (std::vector<std::pair<std::uint64_t, std::uint8_t>>{{3, 2}}));
  check_invariants();
}

TEST_F(KnockFixture, TargetCapWithDistinctSources) {
  for (std::uint32_t i = 0; i < 200; ++i) book.insert(target(1), sender(i), knock(10, 1), 1, queues, keyed(i));
  RejectionDelta evicted("knock_evicted");
  // A 201st source: nobody holds more than one, so the newcomer is dropped.
  book.insert(target(1), sender(999), knock(10, 2), 1, queues, keyed(999));
  EXPECT_EQ(evicted.count(), 1u);
  EXPECT_FALSE(book.latest_of(target(1), sender(999)));
  EXPECT_EQ(book.count_for_target(target(1)), 200u);
  // Another identity behind source 5 gives up source 5's own earlier knock.
  const auto source5_old = *book.latest_of(target(1), sender(5));
  // All sources hold one knock, so no other is heavier than source 5 with the newcomer added. The
  // loss stays within source 5, which has an older knock to give up, unlike source 999 above.
  book.insert(target(1), sender(1005), knock(10, 3), 1, queues, keyed(5));
  EXPECT_EQ(evicted.count(), 2u);
  EXPECT_FALSE(book.records().contains(source5_old));
  EXPECT_TRUE(book.latest_of(target(1), sender(1005)));
  EXPECT_EQ(book.count_for_target(target(1)), 200u);
  check_invariants();
}

TEST_F(KnockFixture, TargetCapHeaviestSourceRule) {
  struct Case {
    std::uint32_t heavy;      // knocks of the heaviest other source
    std::uint32_t own;        // knocks the newcomer's source already holds
    bool heavy_loses;         // whose oldest goes
  };
  // The heaviest other source loses when it holds more than the newcomer's source would with the
  // newcomer counted. With 3 against 1, 3 > 2 and the heavy one loses; with 3 against 2, 3 > 3
  // fails and the newcomer's source gives up its own oldest.
  const Case cases[] = {{3, 0, true}, {3, 1, true}, {4, 2, true}, {3, 2, false}, {2, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "heavy " << c.heavy << " own " << c.own);
    OfflineQueues q(4);
    KnockBook b(16'777'216);
    // Runs on through the three loops so that each insert has a new sender; a repeated one would
    // replace a knock and not add to the count.
    std::uint32_t s = 0;
    for (std::uint32_t i = 0; i < c.heavy; ++i) b.insert(target(1), sender(s++), knock(10, 1), 1, q, keyed(1));
    for (std::uint32_t i = 0; i < c.own; ++i) b.insert(target(1), sender(s++), knock(10, 1), 1, q, keyed(2));
    // Fills the target up to its cap of 200 with sources holding one knock each. They start at 10
    // to stay clear of keyed(1) and keyed(2).
    for (std::uint32_t i = 10; b.count_for_target(target(1)) < 200; ++i)
      b.insert(target(1), sender(s++), knock(10, 1), 1, q, keyed(i));
    // Read before the deciding insert, which changes the shares.
    const std::uint64_t heavy_oldest = *b.share_of(keyed(1))->ids.begin();
    // With own at 0 the source has no share to look at. The 0 is not used later, since in that
    // case the heavy source loses.
    const std::uint64_t own_oldest = c.own > 0 ? *b.share_of(keyed(2))->ids.begin() : 0;
    RejectionDelta evicted("knock_evicted");
    b.insert(target(1), sender(9999), knock(10, 5), 1, q, keyed(2));
    EXPECT_EQ(evicted.count(), 1u);
    EXPECT_EQ(b.count_for_target(target(1)), 200u);
    EXPECT_TRUE(b.latest_of(target(1), sender(9999)));
    if (c.heavy_loses) {
      EXPECT_FALSE(b.records().contains(heavy_oldest));
    } else {
      EXPECT_TRUE(b.records().contains(heavy_oldest));
      EXPECT_FALSE(b.records().contains(own_oldest));
    }
  }
}

struct SmallBudget : KnockFixture {
  // This budget holds exactly 16 knocks of 5120 bytes and makes the sender share 5120, so one such
  // knock fills a keyed source's share.
  SmallBudget() : KnockFixture(81'920) {}
};

TEST_F(SmallBudget, SenderShareOfOneKnockEvictsTheSourcesEarlierKnock) {
  book.insert(target(1), sender(1), knock(5120, 3), 1, queues, keyed(1));
  RejectionDelta evicted("knock_evicted");
  // The total would be only 10'240 of 81'920 bytes, so it is the sender share that forces the
  // eviction, even though identity and target both differ.
  book.insert(target(2), sender(2), knock(5120, 3), 1, queues, keyed(1));  // another identity, another target
  EXPECT_EQ(evicted.count(), 1u);
  EXPECT_EQ(book.count_for_target(target(1)), 0u);
  EXPECT_FALSE(queues.contains(target(1)));  // the emptied queue is gone
  EXPECT_EQ(book.count_for_target(target(2)), 1u);
  EXPECT_EQ(book.bytes_used(), 5120u);
  check_invariants();
}

TEST_F(SmallBudget, BudgetEvictsTheLargestOtherSourceFirst) {
  for (std::uint32_t i = 0; i < 16; ++i) book.insert(target(i), sender(i), knock(5120, 3), 1, queues, keyed(i));
  ASSERT_EQ(book.bytes_used(), 81'920u);
  RejectionDelta evicted("knock_evicted");
  // Here a source holding nothing does displace one that holds a single knock. At the target cap
  // the same standing, one against none, drops the newcomer.
  book.insert(target(50), sender(50), knock(5120, 3), 1, queues, keyed(50));
  EXPECT_EQ(evicted.count(), 1u);
  EXPECT_EQ(book.share_of(keyed(0)), nullptr);  // equal bytes: the oldest knock's source
  EXPECT_EQ(book.bytes_used(), 81'920u);
  check_invariants();
}

TEST_F(SmallBudget, NewcomerLosesItsOwnWhenNoOtherSourceIsHeavier) {
  // The unkeyed pool has no sender share and holds 15 knocks; one keyed source holds one.
  for (std::uint32_t i = 0; i < 15; ++i) book.insert(target(i), sender(i), knock(5120, 3), 1, queues, unkeyed());
  book.insert(target(20), sender(20), knock(5120, 3), 1, queues, keyed(1));
  ASSERT_EQ(book.bytes_used(), 81'920u);
  const std::uint64_t pool_oldest = *book.share_of(unkeyed())->ids.begin();
  // Another salt, but the same pool. Its 76'800 bytes outweigh the 5120 of keyed(1), so the pool
  // pays with its own oldest and stays at 15 knocks.
  book.insert(target(21), sender(21), knock(5120, 3), 1, queues, unkeyed(9));
  EXPECT_FALSE(book.records().contains(pool_oldest));
  EXPECT_NE(book.share_of(keyed(1)), nullptr);
  // A keyed newcomer holding nothing takes from the heaviest: the pool.
  const std::uint64_t pool_next = *book.share_of(unkeyed())->ids.begin();
  book.insert(target(22), sender(22), knock(5120, 3), 1, queues, keyed(2));
  EXPECT_FALSE(book.records().contains(pool_next));
  EXPECT_NE(book.share_of(keyed(1)), nullptr);
  check_invariants();
}

TEST(KnockBudget, KnockLargerThanTheBudgetIsDropped) {
  OfflineQueues q(4);
  KnockBook b(100);
  RejectionDelta evicted("knock_evicted");
  // No eviction could make room for 101 bytes in a budget of 100. The drop counts as one eviction
  // and must not leave an empty queue behind.
  b.insert(target(1), sender(1), knock(101, 3), 1, q, unkeyed());
  EXPECT_EQ(evicted.count(), 1u);
  EXPECT_TRUE(b.records().empty());
  EXPECT_FALSE(q.contains(target(1)));
}

TEST_F(KnockFixture, RemoveAndEvict) {
  book.insert(target(1), sender(1), knock(10, 1), 1, queues, keyed(1));
  book.insert(target(1), sender(2), knock(10, 2), 1, queues, keyed(1));
  RejectionDelta evicted("knock_evicted");
  // An unknown id returns false and is not counted as an eviction.
  EXPECT_FALSE(book.evict(77, queues));
  EXPECT_EQ(evicted.count(), 0u);
  auto removed = book.remove(1);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->target, target(1));
  EXPECT_FALSE(book.latest_of(target(1), sender(1)));
  EXPECT_EQ(items_of(queues, target(1)).size(), 2u);  // remove leaves the item to the caller
  // Unlike remove, evict also takes the item out of the queue and counts it. The item left
  // afterwards is that of id 1, which the book no longer knows.
  EXPECT_TRUE(book.evict(2, queues));
  EXPECT_EQ(evicted.count(), 1u);
  EXPECT_EQ(items_of(queues, target(1)).size(), 1u);
  EXPECT_EQ(book.bytes_used(), 0u);
  // Both knocks came from keyed(1), so its share goes with the last of them.
  EXPECT_EQ(book.source_count(), 0u);
}

// A knock that comes back from a delivery is filed again under a fresh id, attributed to the
// salvaged source with no sender; the caller puts its item back in the queue.
TEST_F(KnockFixture, ReadmitGivesAFreshIdUnderTheSalvagedSource) {
  book.insert(target(1), sender(1), knock(10, 1), 1, queues, keyed(1));  // id 1, stored meanwhile
  OfflineItem back{knock(20, 2), 6, 42, true};
  // Overwrites the item's old id 6 with the next free one, 2. The item is copied into the queue
  // only afterwards, so that the copy carries the id the record is filed under.
  book.readmit(target(1), back);
  EXPECT_EQ(back.id, 2u);
  queues.with_or_insert(
      target(1), [] { return sessions::OfflineQueue{}; },
      [&](sessions::OfflineQueue& q) { q.items.insert(q.items.begin(), back); });
  EXPECT_EQ(book.records().at(2).source, SALVAGED_SOURCE);
  EXPECT_FALSE(book.records().at(2).sender);
  EXPECT_EQ(book.count_for_target(target(1)), 2u);
  // 10 bytes from the knock stored meanwhile and 20 from the returned one; only the 20 belong to
  // the salvaged source.
  EXPECT_EQ(book.bytes_used(), 30u);
  ASSERT_NE(book.share_of(SALVAGED_SOURCE), nullptr);
  EXPECT_EQ(book.share_of(SALVAGED_SOURCE)->bytes, 20u);
  check_invariants();
}

TEST(KnockStoreLocks, WrappersReachBothBooks) {
  OfflineQueues q(4);
  KnockStore store(16'777'216);
  EXPECT_TRUE(store.admit(sender(1), keyed(1), KnockInstant{} + 1s));
  store.insert(target(1), sender(1), knock(10, 1), 1, q, keyed(1));
  // The store's own admit and insert must act on the same books that with_quota and with_knocks
  // hand to their callbacks.
  EXPECT_EQ(store.with_knocks([](KnockBook& b) { return b.bytes_used(); }), 10u);
  EXPECT_EQ(store.with_quota([](QuotaBook& b) { return b.window_count(); }), 1u);
}

}  // namespace
}  // namespace morvi::circuits
