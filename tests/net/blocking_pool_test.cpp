// The blocking pool: jobs run off the event loop, their results (and exceptions) come back
// to the awaiting coroutine on its own executor, and the thread count stays under the cap.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>
#include <stdexcept>
#include <thread>

#include "net/blocking_pool.hpp"

namespace morvi::net {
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

// A result that can be neither copied nor default-constructed, like a response holding an
// open file.
struct OnlyMovable {
  explicit OnlyMovable(int v) : value(std::make_unique<int>(v)) {}
  std::unique_ptr<int> value;
};

TEST(BlockingPool, MoveOnlyResultsWithoutADefaultValueComeBackAndFailuresStillThrow) {
  BlockingPool pool(2);
  asio::io_context io;
  bool caught = false;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        OnlyMovable got = co_await run_blocking(pool, [] { return OnlyMovable(7); });
        try {
          co_await run_blocking(pool, []() -> OnlyMovable { throw std::runtime_error("no"); });
        } catch (const std::runtime_error&) {
          caught = true;
        }
        co_return *got.value;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), 7);
  EXPECT_TRUE(caught);
}

// Many coroutines on their own strands of a multi-threaded loop: each resumes inside its
// strand (never on a pool thread), so its frame is never touched by two threads at once.
TEST(BlockingPool, EveryCallerResumesInsideItsOwnStrand) {
  BlockingPool pool(4);
  asio::io_context io(4);
  constexpr int kCallers = 64;
  std::atomic<int> inside{0}, total{0};
  for (int i = 0; i < kCallers; ++i) {
    auto strand = asio::make_strand(io);
    asio::co_spawn(
        strand,
        [&, strand]() -> asio::awaitable<void> {
          for (int round = 0; round < 5; ++round) {
            const int v = co_await run_blocking(pool, [round] {
              std::this_thread::sleep_for(std::chrono::microseconds(200));
              return round;
            });
            if (v == round && strand.running_in_this_thread()) ++inside;
            ++total;
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(total.load(), kCallers * 5);
  EXPECT_EQ(inside.load(), kCallers * 5);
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
}  // namespace morvi::net
