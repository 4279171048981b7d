// CancellationToken across threads: every waiter wakes, and callbacks never outlive their
// registration.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>

#include "base/cancellation_token.hpp"
#include "tests/base/async_test_support.hpp"

namespace morvi {
namespace {

namespace asio = boost::asio;

TEST(CancellationTokenConcurrency, EveryWaiterOnEveryThreadWakes) {
  constexpr int kWaiters = 400;
  asio::io_context io(4);
  CancellationToken token;
  std::atomic<int> woke{0};
  std::atomic<int> started{0};
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      ++started;
      co_await token.wait();
      if (token.is_cancelled()) ++woke;
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  while (started.load() < kWaiters / 2) std::this_thread::yield();
  token.cancel();  // from a thread outside the io_context, while waiters are still arriving
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), kWaiters);
}

// Registrations are dropped on several threads while another thread fires the token. Each
// callback writes into an object freed right after its registration is reset: if a callback
// could still run after reset() returned, the sanitizers would see a use after free.
TEST(CancellationTokenConcurrency, ResetWaitsForARunningCallback) {
  for (int round = 0; round < 50; ++round) {
    CancellationToken token;
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto cell = std::make_unique<int>(0);
          auto reg = token.on_cancel([&ran, p = cell.get()] { *p += 1; ++ran; });
          reg.reset();
          cell.reset();
        }
      });
    }
    token.cancel();
    for (auto& t : threads) t.join();
    EXPECT_LE(ran.load(), 200);
  }
}

}  // namespace
}  // namespace morvi
