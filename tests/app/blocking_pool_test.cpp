// The blocking pool: jobs run off the event loop, their results (and exceptions) come back
// to the awaiting coroutine on its own executor, and the thread count stays under the cap.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "app/blocking_pool.hpp"

namespace morvi::app {
namespace {

namespace asio = boost::asio;

TEST(BlockingPool, ResultsAndExceptionsReturnToTheCaller) {
  BlockingPool pool(4);
  asio::io_context io;
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id job_thread, resumed_thread;
  bool caught = false;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        int value = co_await run_blocking(pool, [&] {
          job_thread = std::this_thread::get_id();
          return 41;
        });
        resumed_thread = std::this_thread::get_id();
        try {
          co_await run_blocking(pool, []() -> int { throw std::runtime_error("job failed"); });
        } catch (const std::runtime_error&) {
          caught = true;
        }
        co_return value + 1;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), 42);
  EXPECT_NE(job_thread, loop_thread);
  EXPECT_EQ(resumed_thread, loop_thread);
  EXPECT_TRUE(caught);
}

TEST(BlockingPool, NeverStartsMoreThreadsThanTheCap) {
  BlockingPool pool(3);
  std::atomic<int> running{0}, peak{0}, finished{0};
  for (int i = 0; i < 12; ++i) {
    pool.post([&] {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --running;
      ++finished;
    });
  }
  EXPECT_LE(pool.thread_count(), 3u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (finished < 12 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(finished.load(), 12);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2);  // jobs did run side by side
}

}  // namespace
}  // namespace morvi::app
