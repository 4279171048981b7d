// CancellationToken: firing, waiting, callbacks, and use with asio's awaitable operators.
#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/cancellation_token.hpp"
#include "tests/base/async_test_support.hpp"

namespace morvi {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using morvi::testing::run_async;
using morvi::testing::yield;
namespace asio = boost::asio;

// Spawned tasks take their state as parameters of a named coroutine: g++ 12 destroys the
// captures of a coroutine lambda handed to co_spawn one time too many.
asio::awaitable<void> cancel_after_yield(CancellationToken token) {
  co_await yield();
  token.cancel();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(CancellationToken, CopiesShareOneSwitch) {
  CancellationToken a;
  CancellationToken b = a;
  CancellationToken other;
  EXPECT_FALSE(a.is_cancelled());
  b.cancel();
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == other);
}

TEST(CancellationToken, WaitResumesWhenAnotherTaskCancels) {
  const bool resumed_cancelled = run_async([]() -> asio::awaitable<bool> {
    CancellationToken token;
    asio::co_spawn(co_await asio::this_coro::executor, cancel_after_yield(token), asio::detached);
    co_await token.wait();
    co_return token.is_cancelled();
  });
  EXPECT_TRUE(resumed_cancelled);
}

TEST(CancellationToken, WaitOnFiredTokenReturnsAtOnce) {
  run_async([]() -> asio::awaitable<void> {
    CancellationToken token;
    token.cancel();
    co_await token.wait();
  });
}

// The claim: racing a wait with `||` works both ways, and the losing wait leaves no waiter
// behind (the io_context runs out of work, so run_async returns).
TEST(CancellationToken, ComposesWithAwaitableOr) {
  const auto timer_won = run_async([]() -> asio::awaitable<std::size_t> {
    CancellationToken token;
    auto r = co_await (token.wait() || sleep_for(std::chrono::milliseconds(1)));
    co_return r.index();
  });
  EXPECT_EQ(timer_won, 1u);
  const auto token_won = run_async([]() -> asio::awaitable<std::size_t> {
    CancellationToken token;
    asio::co_spawn(co_await asio::this_coro::executor, cancel_after_yield(token), asio::detached);
    auto r = co_await (token.wait() || sleep_for(std::chrono::hours(1)));
    co_return r.index();
  });
  EXPECT_EQ(token_won, 0u);
}

TEST(CancellationToken, CallbacksRunOnceAndOnlyWhileRegistered) {
  CancellationToken token;
  int kept = 0;
  int dropped = 0;
  auto keep = token.on_cancel([&] { ++kept; });
  {
    auto drop = token.on_cancel([&] { ++dropped; });
  }
  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);  // already fired: runs at registration
}

TEST(CancellationToken, CallbackMayDropItsOwnRegistration) {
  CancellationToken token;
  CancelCallback reg;
  reg = token.on_cancel([&] { reg.reset(); });
  token.cancel();
  SUCCEED();  // reaching here means reset() did not wait for itself
}

}  // namespace
}  // namespace morvi
