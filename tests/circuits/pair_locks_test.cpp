// The process-wide pair lock tables: FIFO hand-over, entry removal, try_lock_row answers.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/detached.hpp>

#include "base/cancellation_token.hpp"
#include "circuits/pair_locks.hpp"
#include "tests/base/async_test_support.hpp"

namespace morvi::circuits {
namespace {

namespace asio = boost::asio;
using morvi::testing::run_async;
using morvi::testing::yield;

LockKey key_of(std::uint8_t b) {
  LockKey k{};
  k.fill(b);
  return k;
}

// Two tasks on one key: the second waits until the first guard is dropped; a third that
// arrives while the second waits is served after the second.
TEST(PairLocks, SecondWaitsAndThirdComesAfterIt) {
  const auto order = run_async([]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    const LockKey key = key_of(0x11);
    std::string order;
    auto first = co_await lock_pair(init_pair_locks(), key);
    EXPECT_TRUE(first);
    for (char name : std::string("23")) {
      asio::co_spawn(ex, [&order, key, name]() -> asio::awaitable<void> {
        auto g = co_await lock_pair(init_pair_locks(), key);
        EXPECT_TRUE(g);
        order += name;
        co_await yield();
      }, asio::detached);
      co_await yield();
    }
    EXPECT_EQ(order, "");
    order += '1';
    { auto release = std::move(*first); }
    for (int i = 0; i < 8; ++i) co_await yield();
    EXPECT_FALSE(init_pair_locks().contains(key));
    co_return order;
  });
  EXPECT_EQ(order, "123");
}

TEST(PairLocks, LastGuardDroppedRemovesTheEntry) {
  run_async([]() -> asio::awaitable<void> {
    const LockKey tag = key_of(0x22);
    {
      auto g = co_await lock_identity(tag);
      EXPECT_TRUE(g);
      EXPECT_TRUE(init_identity_locks().contains(tag));
      EXPECT_FALSE(init_pair_locks().contains(tag));  // the tables are separate
    }
    EXPECT_FALSE(init_identity_locks().contains(tag));
  });
}

struct RowCase {
  std::uint8_t kind;
  RowLock::Kind expected;
};

TEST(PairLocks, TryLockRowPicksTheTableByKind) {
  const RowCase cases[] = {{0, RowLock::Kind::Pair}, {1, RowLock::Kind::Blind}, {2, RowLock::Kind::Pair}};
  for (const auto& c : cases) {
    const LockKey tag = key_of(0x33);
    auto row = try_lock_row(c.kind, tag);
    EXPECT_EQ(row.kind, c.expected) << int(c.kind);
    ASSERT_TRUE(row.guard);
    PairLocks& table = c.expected == RowLock::Kind::Blind ? init_blind_locks() : init_pair_locks();
    EXPECT_EQ(&row.guard->table(), &table);
    EXPECT_TRUE(table.contains(tag));
    ByteArray<33> ask{};
    ask[0] = c.kind;
    std::copy(tag.begin(), tag.end(), ask.begin() + 1);
    EXPECT_EQ(try_lock_row(ask).kind, RowLock::Kind::Busy);  // held: busy, never waits
    EXPECT_TRUE(table.contains(tag));                        // holder's entry stays
    row.guard.reset();
    EXPECT_FALSE(table.contains(tag));
  }
}

TEST(PairLocks, TryLockBlindOnlyWhenFree) {
  const LockKey tag = key_of(0x44);
  auto held = try_lock_blind(tag);
  ASSERT_TRUE(held);
  EXPECT_FALSE(try_lock_blind(tag));
  EXPECT_TRUE(try_lock_row(0, tag).guard);  // same bytes in the pair table are another lock
  held.reset();
  EXPECT_TRUE(try_lock_blind(tag));
}

// A waiter whose task is cancelled while the holder holds does not keep the entry alive.
TEST(PairLocks, CancelledWaiterLeavesNoEntryBehind) {
  run_async([]() -> asio::awaitable<void> {
    const LockKey tag = key_of(0x55);
    CancellationToken token;
    auto held = co_await lock_pair(init_blind_locks(), tag);
    bool cancelled = false;
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      auto g = co_await lock_pair(init_blind_locks(), tag, &token);
      cancelled = !g && g.error() == WaitError::Cancelled;
    }, asio::detached);
    co_await yield();
    token.cancel();
    co_await yield();
    co_await yield();
    EXPECT_TRUE(cancelled);
    { auto release = std::move(*held); }
    EXPECT_FALSE(init_blind_locks().contains(tag));
  });
}

}  // namespace
}  // namespace morvi::circuits
