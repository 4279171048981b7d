// AsyncMutex and AsyncSemaphore under many threads and many coroutines, with cancellations:
// exclusion holds, nothing is lost, every permit comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/async_mutex.hpp"
#include "base/async_semaphore.hpp"
#include "base/cancellation_token.hpp"
#include "tests/base/async_test_support.hpp"

namespace morvi {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using morvi::testing::yield;

void run_threads(asio::io_context& io, int threads) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  for (auto& t : pool) t.join();
}

// A plain (non-atomic) counter updated across a suspension under the lock: any overlap of
// two holders loses an update, and ThreadSanitizer reports the race.
TEST(AsyncMutexConcurrency, ExclusionHoldsAcrossSuspensions) {
  constexpr int kTasks = 64;
  constexpr int kRounds = 50;
  asio::io_context io(4);
  AsyncMutex mutex;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  for (int t = 0; t < kTasks; ++t) {
    // Half the tasks on strands, half straight on the io_context.
    auto ex = t % 2 == 0 ? asio::any_io_executor(asio::make_strand(io)) : asio::any_io_executor(io.get_executor());
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto g = co_await mutex.lock();
        EXPECT_TRUE(g);
        const int now = ++inside;
        int seen = max_inside.load();
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {}
        const long before = counter;
        co_await yield();
        counter = before + 1;
        --inside;
      }
    }, asio::detached);
  }
  run_threads(io, 4);
  EXPECT_EQ(counter, long{kTasks} * kRounds);
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_FALSE(mutex.is_locked());
}

// Waiters that give up (a short timer racing lock(), or a token fired by another thread)
// mixed with waiters that persist: the persistent ones all get through, and the lock ends
// free, so no cancelled waiter kept or lost the permit.
TEST(AsyncMutexConcurrency, CancellationsNeverLeakOrLoseTheLock) {
  asio::io_context io(4);
  AsyncMutex mutex;
  std::atomic<int> completed{0};
  std::atomic<int> gave_up{0};
  std::vector<CancellationToken> tokens(32);
  for (int t = 0; t < 96; ++t) {
    asio::co_spawn(asio::make_strand(io), [&, t]() -> asio::awaitable<void> {
      for (int r = 0; r < 20; ++r) {
        if (t % 3 == 0) {
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(50 * (r % 4)));
          auto res = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
          if (res.index() == 1) { ++gave_up; continue; }
        } else if (t % 3 == 1) {
          auto g = co_await mutex.lock(&tokens[t % tokens.size()]);
          if (!g) { ++gave_up; continue; }
          co_await yield();
        } else {
          auto g = co_await mutex.lock();
          EXPECT_TRUE(g);
          co_await yield();
          ++completed;
        }
      }
    }, asio::detached);
  }
  std::thread canceller([&] {
    for (auto& token : tokens) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      token.cancel();
    }
  });
  run_threads(io, 4);
  canceller.join();
  EXPECT_EQ(completed.load(), 32 * 20);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncSemaphoreConcurrency, HoldersNeverExceedPermitsAndAllComeBack) {
  constexpr std::size_t kPermits = 10;
  asio::io_context io(4);
  AsyncSemaphore sem(kPermits);
  std::atomic<long> in_use{0};
  std::atomic<long> peak{0};
  for (int t = 0; t < 48; ++t) {
    asio::co_spawn(io, [&, t]() -> asio::awaitable<void> {
      for (int r = 0; r < 30; ++r) {
        const std::size_t n = 1 + (t + r) % 4;
        SemaphorePermits p;
        if (r % 2 == 0) {
          auto waited = co_await sem.acquire(n);
          EXPECT_TRUE(waited);
          if (!waited) continue;
          p = std::move(*waited);
        } else {
          auto tried = sem.try_acquire(n);
          if (!tried) continue;
          p = std::move(*tried);
        }
        EXPECT_EQ(p.count(), n);
        const long now = in_use += static_cast<long>(n);
        long seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
        co_await yield();
        in_use -= static_cast<long>(n);
      }
    }, asio::detached);
  }
  run_threads(io, 4);
  EXPECT_LE(peak.load(), static_cast<long>(kPermits));
  EXPECT_EQ(sem.available(), kPermits);
}

}  // namespace
}  // namespace morvi
