// AsyncSemaphore and AsyncMutex: FIFO service, no barging, cancellation that loses nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_mutex.hpp"
#include "base/async_semaphore.hpp"
#include "base/cancellation_token.hpp"
#include "tests/base/async_test_support.hpp"

namespace morvi {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using morvi::testing::run_async;
using morvi::testing::yield;

TEST(AsyncSemaphore, PermitsComeBackWhenDropped) {
  AsyncSemaphore sem(10);
  auto a = sem.try_acquire(7);
  ASSERT_TRUE(a);
  EXPECT_EQ(sem.available(), 3u);
  EXPECT_FALSE(sem.try_acquire(4));
  {
    auto b = sem.try_acquire(3);
    ASSERT_TRUE(b);
    EXPECT_EQ(sem.available(), 0u);
  }
  EXPECT_EQ(sem.available(), 3u);
  SemaphorePermits moved = std::move(*a);
  a.reset();
  EXPECT_EQ(sem.available(), 3u);
  moved.release();
  EXPECT_EQ(sem.available(), 10u);
  sem.add_permits(5);
  EXPECT_EQ(sem.available(), 15u);
}

// A waiter for 8 of 10 permits parks behind a holder of 5; a later small ask must queue
// behind it instead of taking the 5 free permits; when the big waiter gives up, the small
// one is served.
TEST(AsyncSemaphore, LargeHeadWaiterIsNotOvertakenAndItsCancellationUnblocks) {
  auto log = run_async([]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    AsyncSemaphore sem(10);
    std::vector<std::string> log;
    auto holder = sem.try_acquire(5);
    CancellationToken big_cancel;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto p = co_await sem.acquire(8, &big_cancel);
      log.push_back(p ? "big served" : "big cancelled");
    }, asio::detached);
    co_await yield();
    EXPECT_FALSE(sem.try_acquire(1));  // nobody overtakes the parked waiter
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto p = co_await sem.acquire(2);
      log.push_back(p ? "small served" : "small cancelled");
    }, asio::detached);
    co_await yield();
    EXPECT_TRUE(log.empty());
    big_cancel.cancel();
    for (int i = 0; i < 4; ++i) co_await yield();
    EXPECT_EQ(sem.available(), 5u);  // the small task has finished and given its 2 back
    holder.reset();
    co_return log;
  });
  EXPECT_EQ(log, (std::vector<std::string>{"big cancelled", "small served"}));
}

// A limit that moves on a given number of times, then gives the wait up.
class MovesOn final : public WaitLimit {
 public:
  explicit MovesOn(int times) : times_(times) {}
  Clock::time_point first() override { return Clock::now() + std::chrono::milliseconds(5); }
  std::optional<Clock::time_point> next(Clock::time_point now) override {
    ++looks;
    if (times_-- == 0) return std::nullopt;
    return now + std::chrono::milliseconds(5);
  }
  int looks = 0;

 private:
  int times_;
};

// A wait whose limit moves on keeps its place in line meanwhile: a later ask is not served
// ahead of it, whether the wait is then served or given up (TimedOut, taking nothing).
TEST(AsyncSemaphore, AWaitKeepsItsPlaceWhileItsLimitMovesOn) {
  for (const bool served : {true, false}) {
    SCOPED_TRACE(served ? "served" : "given up");
    auto log = run_async([served]() -> asio::awaitable<std::vector<std::string>> {
      auto ex = co_await asio::this_coro::executor;
      AsyncSemaphore sem(10);
      std::vector<std::string> log;
      std::optional<SemaphorePermits> holder = sem.try_acquire(5);
      auto limit = std::make_shared<MovesOn>(4);
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        auto p = co_await sem.acquire_within(8, limit);
        log.push_back(p ? "big served" : p.error() == WaitError::TimedOut ? "big timed out" : "big cancelled");
      }, asio::detached);
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        auto p = co_await sem.acquire(2);
        log.push_back(p ? "small served" : "small cancelled");
      }, asio::detached);
      asio::steady_timer wait(ex);
      wait.expires_after(std::chrono::milliseconds(15));
      co_await wait.async_wait(asio::use_awaitable);
      EXPECT_GE(limit->looks, 1);
      EXPECT_TRUE(log.empty());
      if (served) holder.reset();
      wait.expires_after(std::chrono::milliseconds(100));
      co_await wait.async_wait(asio::use_awaitable);
      if (!served) EXPECT_EQ(limit->looks, 5);
      holder.reset();
      for (int i = 0; i < 4; ++i) co_await yield();
      EXPECT_EQ(sem.available(), 10u);
      co_return log;
    });
    EXPECT_EQ(log, (std::vector<std::string>{served ? "big served" : "big timed out", "small served"}));
  }
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  auto order = run_async([]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex mutex;
    std::string order;
    auto first = mutex.try_lock();
    EXPECT_TRUE(first);
    for (char name : std::string("abc")) {
      asio::co_spawn(ex, [&, name]() -> asio::awaitable<void> {
        auto g = co_await mutex.lock();
        EXPECT_TRUE(g);
        order += name;
        co_await yield();  // hold across a suspension
      }, asio::detached);
      co_await yield();
    }
    EXPECT_TRUE(mutex.is_locked());
    EXPECT_FALSE(mutex.try_lock());
    first->unlock();
    EXPECT_FALSE(mutex.try_lock());  // handed straight to "a", not free for barging
    for (int i = 0; i < 10; ++i) co_await yield();
    EXPECT_FALSE(mutex.is_locked());
    co_return order;
  });
  EXPECT_EQ(order, "abc");
}

// A waiter cancelled through asio (the timer of `||` wins) leaves the queue; the waiter
// behind it still gets the lock, and the lock ends free.
TEST(AsyncMutex, CancelledWaiterLeavesWithoutBreakingTheChain) {
  auto order = run_async([]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex mutex;
    std::string order;
    auto held = mutex.try_lock();
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      auto r = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
      order += r.index() == 1 ? "timeout;" : "locked-too-early;";
    }, asio::detached);
    co_await yield();
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto g = co_await mutex.lock();
      order += g ? "second;" : "second-cancelled;";
    }, asio::detached);
    asio::steady_timer wait(ex, std::chrono::milliseconds(20));
    co_await wait.async_wait(asio::use_awaitable);
    held->unlock();
    for (int i = 0; i < 5; ++i) co_await yield();
    EXPECT_FALSE(mutex.is_locked());
    co_return order;
  });
  EXPECT_EQ(order, "timeout;second;");
}

TEST(AsyncMutex, TokenFiredBeforeTheWaitRefusesAtOnce) {
  run_async([]() -> asio::awaitable<void> {
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    CancellationToken token;
    token.cancel();
    auto g = co_await mutex.lock(&token);
    EXPECT_FALSE(g);
    held->unlock();
    EXPECT_FALSE(mutex.is_locked());
  });
}

}  // namespace
}  // namespace morvi
