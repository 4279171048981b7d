// ShardedMap under many threads: no update is lost and sweeps race safely with writers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/sharded_map.hpp"

namespace morvi {
namespace {

// Both tests drive one map from several threads, join them, and only then compare the map with a
// number known independently. The first knows the total in advance and keeps a sweeper reading
// during the writes; the second counts successful inserts and removals in atomics.
TEST(ShardedMapConcurrency, CountersFromManyThreadsAddUp) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  constexpr int kKeys = 97;
  ShardedMap<int, long> map(16);
  std::atomic<bool> stop{false};
  // A sweeper that reads every shard while writers change them.
  std::thread sweeper([&] {
    while (!stop.load()) {
      long total = 0;
      map.for_each([&](const int&, const long& v) { total += v; });
      // A predicate that keeps everything sends retain through all entries without disturbing the
      // final count.
      map.retain([](const int&, long&) { return true; });
      EXPECT_GE(total, 0);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // 31 and 97 share no factor, so any 97 consecutive rounds touch each key once; 20000
        // rounds therefore create all 97 keys in every thread.
        map.with_or_insert((i * 31 + t) % kKeys, [] { return 0L; }, [](long& v) { ++v; });
      }
    });
  }
  // Writers are joined before stop is set, so the sweeper is not told to end while updates are
  // still arriving.
  for (auto& w : writers) w.join();
  stop.store(true);
  sweeper.join();
  long total = 0;
  map.for_each([&](const int&, const long& v) { total += v; });
  EXPECT_EQ(total, long{kThreads} * kRounds);
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kKeys));
}

TEST(ShardedMapConcurrency, InsertAndRemoveRaceLeavesConsistentState) {
  ShardedMap<int, int> map(4);
  std::atomic<int> inserted{0};
  std::atomic<int> removed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        const int key = (i + t) % 64;
        if (t % 2 == 0) {
          if (map.try_insert(key, i)) ++inserted;
        } else if (map.remove(key)) {
          ++removed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Threads 0 and 2 insert, 1 and 3 remove. Each success changes the size by one, so the
  // difference must equal what is left.
  EXPECT_EQ(static_cast<std::size_t>(inserted - removed), map.size());
}

}  // namespace
}  // namespace morvi
