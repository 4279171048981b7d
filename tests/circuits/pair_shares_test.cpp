#include "circuits/pair_shares.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "circuit_test_support.hpp"

namespace morvi::circuits {
namespace {

using test::keyed_source;
using test::member;
using test::unkeyed_source;

// Two members from one keyed source count twice there; releasing takes both back and the
// entry disappears.
TEST(PairSharesTest, SameSourceCountsTwiceAndReleasesToNothing) {
  PairShares shares;
  const auto a = member(keyed_source(1), 1);
  const auto b = member(keyed_source(1), 2);
  shares.add(a, b);
  EXPECT_EQ(shares.source_count(keyed_source(1).digest), 2u);
  EXPECT_EQ(shares.identity_count(a.identity), 1u);
  shares.release(a, b);
  EXPECT_EQ(shares.source_count(keyed_source(1).digest), 0u);
  EXPECT_TRUE(shares.empty());
}

TEST(PairSharesTest, UnkeyedMemberCountsUnderItsIdentityOnly) {
  PairShares shares;
  shares.add(member(unkeyed_source(), 1), member(keyed_source(2), 2));
  EXPECT_EQ(shares.identity_count(test::identity(1)), 1u);
  EXPECT_EQ(shares.source_count(unkeyed_source().digest), 0u);
  EXPECT_EQ(shares.source_count(keyed_source(2).digest), 1u);
  const auto heaviest = shares.heaviest_source();
  ASSERT_TRUE(heaviest);
  EXPECT_EQ(heaviest->first, keyed_source(2).digest);
}

// A source with 3 memberships and one keyed member of the new pair from it: 4, unchanged.
TEST(PairSharesTest, CountWithAddsTheNewPairsMembersWithoutStoringThem) {
  PairShares shares;
  shares.add(member(keyed_source(7), 1), member(keyed_source(7), 2));
  shares.add(member(keyed_source(7), 3), member(keyed_source(8), 4));
  const auto a = member(keyed_source(7), 5);
  const auto b = member(keyed_source(9), 6);
  EXPECT_EQ(shares.count_with(a, b, keyed_source(7).digest), 4u);
  EXPECT_EQ(shares.count_with(a, b, keyed_source(9).digest), 1u);
  EXPECT_EQ(shares.source_count(keyed_source(7).digest), 3u);
}

TEST(PairSharesTest, ReleasingUnknownMembersChangesNothing) {
  PairShares shares;
  shares.add(member(keyed_source(1), 1), member(keyed_source(2), 2));
  shares.release(member(keyed_source(3), 3), member(keyed_source(4), 4));
  EXPECT_EQ(shares.source_count(keyed_source(1).digest), 1u);
  EXPECT_EQ(shares.identity_count(test::identity(2)), 1u);
}

// Per-source cap 2 (max_circuits 100): two pairs with one member from the source, or one
// pair between two of its own connections; an identity at its cap joins nothing more.
TEST(PairSharesTest, WithinCapsTable) {
  struct Case {
    const char* name;
    int pairs_before;  // pairs (source 1 member, other source member) already counted
    bool both_from_source;
    bool expected;
  };
  const Case cases[] = {
      {"empty, one member from the source", 0, false, true},
      {"empty, both members from the source", 0, true, true},
      {"one membership, one more member", 1, false, true},
      {"one membership, two more members", 1, true, false},
      {"two memberships, one more member", 2, false, false},
  };
  for (const Case& c : cases) {
    PairShares shares;
    for (int i = 0; i < c.pairs_before; ++i) {
      shares.add(member(keyed_source(1), static_cast<std::uint8_t>(100 + i)),
                 member(keyed_source(50), static_cast<std::uint8_t>(150 + i)));
    }
    const auto a = member(keyed_source(1), 1);
    const auto b = member(c.both_from_source ? keyed_source(1) : keyed_source(2), 2);
    EXPECT_EQ(shares.within_caps(a, b, /*identity_cap=*/256, /*source_cap=*/2), c.expected) << c.name;
  }
  PairShares shares;
  shares.add(member(unkeyed_source(), 1), member(unkeyed_source(), 2));
  shares.add(member(unkeyed_source(), 1), member(unkeyed_source(), 3));
  EXPECT_FALSE(shares.within_caps(member(unkeyed_source(), 4), member(unkeyed_source(), 1), 2, 100));
  EXPECT_TRUE(shares.within_caps(member(unkeyed_source(), 4), member(unkeyed_source(), 5), 2, 100));
}

// Many threads adding and releasing their own pairs leave nothing behind.
TEST(PairSharesTest, ConcurrentAddAndReleaseReturnToZero) {
  PairShares shares;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto a = member(keyed_source(static_cast<std::uint8_t>(i % 5)), static_cast<std::uint8_t>(t));
        const auto b = member(i % 2 ? unkeyed_source() : keyed_source(9), static_cast<std::uint8_t>(i % 7));
        shares.add(a, b);
        (void)shares.within_caps(a, b, 1000000, 1000000);
        shares.release(a, b);
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_TRUE(shares.empty());
}

}  // namespace
}  // namespace morvi::circuits
