// KeyedLockTable: entries exist exactly while a key is held or waited for.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/detached.hpp>

#include "base/cancellation_token.hpp"
#include "base/keyed_lock_table.hpp"
#include "tests/base/async_test_support.hpp"

namespace morvi {
namespace {

namespace asio = boost::asio;
using morvi::testing::run_async;
using morvi::testing::yield;
using Table = KeyedLockTable<std::string>;

TEST(KeyedLockTable, EntryLivesWhileHeldOnly) {
  Table table;
  {
    auto g = table.try_lock("a");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->key(), "a");
    EXPECT_TRUE(table.contains("a"));
    EXPECT_FALSE(table.try_lock("a"));  // busy; the holder's entry stays
    EXPECT_TRUE(table.contains("a"));
    EXPECT_TRUE(table.try_lock("b"));   // other keys are independent (and gone at once)
    EXPECT_EQ(table.size(), 1u);
  }
  EXPECT_EQ(table.size(), 0u);
}

TEST(KeyedLockTable, MovedGuardKeepsTheLock) {
  Table table;
  auto g = table.try_lock("a");
  Table::Guard moved = std::move(*g);
  g.reset();
  EXPECT_FALSE(table.try_lock("a"));
  auto other = table.try_lock("b");
  moved = std::move(*other);  // releases "a" first, then takes over "b"
  EXPECT_FALSE(table.contains("a"));
  EXPECT_FALSE(table.try_lock("b"));
}

// A waiter cancelled while the holder still holds: the holder's release removes the entry.
TEST(KeyedLockTable, CancelledWaiterDoesNotKeepTheEntry) {
  run_async([]() -> asio::awaitable<void> {
    Table table;
    CancellationToken token;
    auto held = table.try_lock("k");
    bool waiter_failed = false;
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      auto g = co_await table.lock("k", &token);
      waiter_failed = !g;
    }, asio::detached);
    co_await yield();
    token.cancel();
    co_await yield();
    co_await yield();
    EXPECT_TRUE(waiter_failed);
    EXPECT_TRUE(table.contains("k"));
    held.reset();
    EXPECT_FALSE(table.contains("k"));
  });
}

// The other order: the holder releases first (handing the lock to the waiter), then the
// waiter is cancelled before it resumes. The hand-over is given back and the entry goes.
TEST(KeyedLockTable, WaiterCancelledAfterHandOverReleasesAndRemoves) {
  run_async([]() -> asio::awaitable<void> {
    Table table;
    CancellationToken token;
    auto held = table.try_lock("k");
    bool waiter_got_lock = false;
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      auto g = co_await table.lock("k", &token);
      waiter_got_lock = g.ok();
    }, asio::detached);
    co_await yield();
    held.reset();   // hands the lock over; the waiter has not resumed yet
    token.cancel(); // too late to cancel the hand-over
    for (int i = 0; i < 4; ++i) co_await yield();
    EXPECT_TRUE(waiter_got_lock);
    EXPECT_FALSE(table.contains("k"));
  });
}

}  // namespace
}  // namespace morvi
