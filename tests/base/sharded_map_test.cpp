// ShardedMap: the map operations, and the promise that removed values die outside the lock.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/sharded_map.hpp"

namespace morvi {
namespace {

// Single-threaded checks of the map's results: shard rounding, replacement, access through
// callbacks, conditional removal and whole-map sweeps. Lookups and removals answer with an
// optional, so absence reads as false. The last test stores values whose destructor calls back
// into the map that held them, and would hang rather than fail if a value died under its shard's
// lock.
TEST(ShardedMap, RoundsShardCountToPowerOfTwo) {
  EXPECT_EQ((ShardedMap<int, int>(0).shard_count()), 1u);
  EXPECT_EQ((ShardedMap<int, int>(1).shard_count()), 1u);
  EXPECT_EQ((ShardedMap<int, int>(5).shard_count()), 8u);
  EXPECT_EQ((ShardedMap<int, int>(64).shard_count()), 64u);
}

TEST(ShardedMap, InsertReplacesAndReturnsOldValue) {
  ShardedMap<std::string, int> map(4);
  EXPECT_FALSE(map.insert("a", 1));
  EXPECT_EQ(map.insert("a", 2), 1);
  EXPECT_EQ(map.get("a"), 2);
  EXPECT_FALSE(map.try_insert("a", 3));
  EXPECT_TRUE(map.try_insert("b", 3));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_FALSE(map.get("c"));
}

TEST(ShardedMap, WithReportsPresenceAndResult) {
  ShardedMap<int, int> map;
  EXPECT_FALSE(map.with(1, [](int& v) { v = 5; }));
  map.insert(1, 10);
  EXPECT_TRUE(map.with(1, [](int& v) { v += 5; }));
  EXPECT_EQ(map.with_shared(1, [](const int& v) { return v * 2; }), 30);
  EXPECT_EQ(map.with_shared(2, [](const int& v) { return v; }), std::nullopt);
  // The factory runs only for a missing key: 7 is inserted and raised to 8. The second call finds
  // 8, ignores the factory and gives 9.
  EXPECT_EQ(map.with_or_insert(2, [] { return 7; }, [](int& v) { return ++v; }), 8);
  EXPECT_EQ(map.with_or_insert(2, [] { return 7; }, [](int& v) { return ++v; }), 9);
}

TEST(ShardedMap, RemoveIfDecidesOnTheCurrentValue) {
  ShardedMap<int, int> map;
  map.insert(1, 1);
  // A refused predicate must leave the entry in place, which the next line confirms; an accepted
  // one hands back the removed value.
  EXPECT_FALSE(map.remove_if(1, [](const int& v) { return v > 1; }));
  EXPECT_TRUE(map.contains(1));
  EXPECT_EQ(map.remove_if(1, [](const int& v) { return v == 1; }), 1);
  EXPECT_FALSE(map.contains(1));
  EXPECT_FALSE(map.remove(1));
}

TEST(ShardedMap, RetainAndForEachVisitEveryShard) {
  ShardedMap<int, int> map(8);
  for (int i = 0; i < 1000; ++i) map.insert(i, i);
  std::map<int, int> seen;
  map.for_each([&](const int& k, const int& v) { seen[k] = v; });
  EXPECT_EQ(seen.size(), 1000u);
  // The predicate may change a value before deciding on it. Key 10 is kept with 11 in place of 10,
  // while key 11 is odd and goes; the return value counts removals.
  EXPECT_EQ(map.retain([](const int& k, int& v) { v += 1; return k % 2 == 0; }), 500u);
  EXPECT_EQ(map.size(), 500u);
  EXPECT_EQ(map.get(10), 11);
  EXPECT_FALSE(map.contains(11));
}

// A value whose destructor uses the same map: it would deadlock if values were destroyed
// under their shard lock (one shard makes the collision certain).
struct ReentrantValue {
  ShardedMap<int, std::shared_ptr<ReentrantValue>>* map = nullptr;
  ~ReentrantValue() {
    // Key 0 is never inserted; the lookup matters only because it must take the shard's lock.
    if (map != nullptr) map->contains(0);
  }
};

TEST(ShardedMap, RemovedValuesAreDestroyedOutsideTheLock) {
  ShardedMap<int, std::shared_ptr<ReentrantValue>> map(1);
  auto fill = [&](int k) {
    auto v = std::make_shared<ReentrantValue>();
    v->map = &map;
    // Moving the pointer in leaves the map as sole owner, so removing the entry is what runs the
    // destructor.
    map.insert(k, std::move(v));
  };
  fill(1);
  fill(2);
  fill(3);
  map.remove(1);
  map.remove_if(2, [](const auto&) { return true; });
  map.insert(3, nullptr);  // replaced value is handed back, destroyed by the caller
  fill(4);
  // Two entries remain: key 3, now holding a null pointer, and key 4, whose destructor re-enters
  // the map during the sweep.
  EXPECT_EQ(map.retain([](const int&, auto&) { return false; }), 2u);
  EXPECT_TRUE(map.empty());
}

}  // namespace
}  // namespace morvi
