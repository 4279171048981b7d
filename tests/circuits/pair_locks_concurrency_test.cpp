// Pair lock tables under many threads and coroutines: one holder per key at a time, and the
// tables end empty.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "circuits/pair_locks.hpp"
#include "tests/base/async_test_support.hpp"

namespace morvi::circuits {
namespace {

namespace asio = boost::asio;
using morvi::testing::yield;

TEST(PairLocksConcurrency, OneHolderPerKeyAndTablesEndEmpty) {
  constexpr int kKeys = 5;
  constexpr int kTasks = 60;
  constexpr int kRounds = 40;
  asio::io_context io(4);
  std::array<long, kKeys> counters{};  // plain: guarded only by the key's lock
  std::array<std::atomic<int>, kKeys> inside{};
  std::atomic<int> overlaps{0};
  std::atomic<int> busy{0};
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(asio::make_strand(io), [&, t]() -> asio::awaitable<void> {
      for (int r = 0; r < kRounds; ++r) {
        const int k = (t + r) % kKeys;
        LockKey key{};
        key[0] = static_cast<std::uint8_t>(k);
        if (r % 5 == 4) {
          // Teardown-style: never wait, give up when busy.
          auto row = try_lock_row(0, key);
          if (!row.guard) { ++busy; continue; }
          counters[k] += 1;
          continue;
        }
        if (t % 2 == 0) {
          // Identity locks only churn their own table.
          auto g = co_await lock_identity(key);
          EXPECT_TRUE(g);
          co_await yield();
          continue;
        }
        auto g = co_await lock_pair(init_pair_locks(), key);
        EXPECT_TRUE(g);
        if (++inside[k] != 1) ++overlaps;
        const long before = counters[k];
        co_await yield();
        counters[k] = before + 1;
        --inside[k];
      }
    }, asio::detached);
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& th : pool) th.join();
  long total = 0;
  for (long c : counters) total += c;
  // Odd tasks lock 4 rounds in 5 through lock_pair; every task tries 1 in 5 with try_lock_row.
  const long expected_waiting = (kTasks / 2) * (kRounds - kRounds / 5);
  const long expected_tries = kTasks * (kRounds / 5);
  EXPECT_EQ(total, expected_waiting + expected_tries - busy.load());
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(init_pair_locks().size(), 0u);
  EXPECT_EQ(init_identity_locks().size(), 0u);
  EXPECT_EQ(init_blind_locks().size(), 0u);
}

}  // namespace
}  // namespace morvi::circuits
