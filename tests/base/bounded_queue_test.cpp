// BoundedQueue: bounds, order, closing, draining, waiting senders and receivers, and items
// that carry their own accounting.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>

#include "base/async_semaphore.hpp"
#include "base/bounded_queue.hpp"
#include "base/cancellation_token.hpp"
#include "tests/base/async_test_support.hpp"

namespace morvi {
namespace {

namespace asio = boost::asio;
using morvi::testing::run_async;
using morvi::testing::yield;

// Spawned tasks take their state as parameters of named coroutines: g++ 12 destroys the
// captures of a coroutine lambda handed to co_spawn one time too many.
asio::awaitable<void> push_two(QueueSender<std::string> tx) {
  // Yielding first lets the receiver reach pop() on an empty queue, so "x" arrives at a waiting
  // pop. The sender is a by-value parameter: it dies with the coroutine, and in
  // PopWaitsForAPushAndThenForClose that is what closes the queue.
  co_await yield();
  EXPECT_TRUE(tx.try_push("x"));
  co_await yield();
  EXPECT_TRUE(tx.try_push("y"));
}

asio::awaitable<void> push_waiting(QueueSender<int> tx, int value) {
  auto r = co_await tx.push(value);
  EXPECT_TRUE(r);
}

// Both token and refused belong to the caller and are used after a suspension, so the caller must
// stay alive until this task has finished. A null token means that only closing can refuse a
// parked push.
asio::awaitable<void> push_recording(QueueSender<int> tx, int value, const CancellationToken* token,
                                     std::vector<std::pair<QueueError, int>>& refused) {
  auto r = co_await tx.push(value, token);
  if (!r) refused.emplace_back(r.error().reason(), r.error().take_item());
}

// The token is taken by value; copies share one switch, so cancelling this copy fires the caller's
// token too.
asio::awaitable<void> cancel_after_yield(CancellationToken token) {
  co_await yield();
  token.cancel();
}

TEST(BoundedQueue, TryPushRefusesWhenFullAndHandsTheItemBack) {
  auto queue = make_bounded_queue<std::string>(2);
  auto& tx = queue.first;
  auto& rx = queue.second;
  EXPECT_TRUE(tx.try_push("a"));
  EXPECT_TRUE(tx.try_push("b"));
  auto refused = tx.try_push("c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason(), QueueError::Full);
  // The refused string comes back inside the error, so the caller can retry with it instead of
  // losing it.
  EXPECT_EQ(refused.error().take_item(), "c");
  EXPECT_EQ(*rx.try_pop(), "a");
  // Popping "a" freed one of the two slots, so "c" now fits and queues behind "b".
  EXPECT_TRUE(tx.try_push("c"));
  EXPECT_EQ(*rx.try_pop(), "b");
  EXPECT_EQ(*rx.try_pop(), "c");
  EXPECT_EQ(rx.try_pop().error(), QueueError::Empty);
}

TEST(BoundedQueue, CloseRefusesSendersButKeepsQueuedItems) {
  auto queue = make_bounded_queue<int>(4);
  auto& tx = queue.first;
  auto& rx = queue.second;
  ASSERT_TRUE(tx.try_push(1));
  ASSERT_TRUE(tx.try_push(2));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto refused = tx.try_push(3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason(), QueueError::Closed);
  // Closing refused 3 but left 1 and 2 in place. Once they are drained the queue reports Closed
  // and no longer Empty, which is how a receiver tells the end from a pause.
  EXPECT_EQ(rx.drain(), (std::vector<int>{1, 2}));
  EXPECT_EQ(rx.try_pop().error(), QueueError::Closed);
}

TEST(BoundedQueue, LastSenderGoneClosesAfterTheQueuedItems) {
  auto queue = make_bounded_queue<int>(4);
  auto& tx = queue.first;
  auto& rx = queue.second;
  {
    auto copy = tx;
    ASSERT_TRUE(copy.try_push(7));
  }
  // The copy died at the end of its block, yet tx is still a sender, so the queue must still be
  // open here.
  ASSERT_TRUE(tx.try_push(8));
  { auto gone = std::move(tx); }
  // Moving tx into a short-lived block removed the last sender. The items from both senders must
  // still come out, in push order, before Closed shows.
  EXPECT_EQ(*rx.try_pop(), 7);
  EXPECT_EQ(*rx.try_pop(), 8);
  EXPECT_EQ(rx.try_pop().error(), QueueError::Closed);
}

// Items holding permits of a budget: wherever an item ends (refused, popped and dropped,
// left in a dropped receiver) its permits come back.
TEST(BoundedQueue, ItemsReleaseTheirBudgetWhereverTheyAreDropped) {
  // The budget is declared outside the queue's block so that it outlives every item: permits are
  // handed back to it when the items die.
  AsyncSemaphore budget(100);
  struct Item {
    int id;
    SemaphorePermits hold;
  };
  {
    auto queue = make_bounded_queue<Item>(2);
  auto& tx = queue.first;
  auto& rx = queue.second;
    for (int i = 0; i < 3; ++i) {
      // Three acquisitions of 10 fit easily in 100, so dereferencing the result is fine. A refused
      // item lives in r and dies at the end of the iteration.
      auto r = tx.try_push(Item{i, *budget.try_acquire(10)});
      if (i == 2) {
        EXPECT_FALSE(r);  // refused item dropped with its permits
      }
    }
    // 30 permits were taken and the refused third item gave back 10, leaving 100 - 20 = 80.
    EXPECT_EQ(budget.available(), 80u);
    { auto first = rx.try_pop(); }
    EXPECT_EQ(budget.available(), 90u);
  }  // the receiver with one item left is gone
  EXPECT_EQ(budget.available(), 100u);
}

TEST(BoundedQueue, PopWaitsForAPushAndThenForClose) {
  auto got = run_async([]() -> asio::awaitable<std::vector<std::string>> {
    auto queue = make_bounded_queue<std::string>(4);
  auto& tx = queue.first;
  auto& rx = queue.second;
    // The sender is moved and not copied. A sender kept in this coroutine would hold the queue
    // open, and the loop below would wait forever after "y".
    asio::co_spawn(co_await asio::this_coro::executor, push_two(std::move(tx)), asio::detached);
    std::vector<std::string> got;
    for (;;) {
      auto item = co_await rx.pop();
      if (!item) {
        got.push_back(item.error() == QueueError::Closed ? "closed" : "other");
        break;
      }
      got.push_back(*item);
    }
    co_return got;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"x", "y", "closed"}));
}

// Senders parked on a full queue get in in the order they parked, ahead of try_push.
TEST(BoundedQueue, ParkedSendersEnterInOrder) {
  auto got = run_async([]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto queue = make_bounded_queue<int>(1);
  auto& tx = queue.first;
  auto& rx = queue.second;
    // Filling the single slot forces every sender spawned below to park.
    EXPECT_TRUE(tx.try_push(0));
    for (int i = 1; i <= 3; ++i) {
      asio::co_spawn(ex, push_waiting(tx, i), asio::detached);
      // Yielding after each spawn lets sender i park before sender i + 1 starts, which fixes the
      // order the test relies on.
      co_await yield();
    }
    std::vector<int> got;
    got.push_back(*rx.try_pop());
    EXPECT_EQ(tx.try_push(99).error().reason(), QueueError::Full);  // 1 moved in on the pop
    // Four values are expected: the 0 already popped plus 1, 2 and 3. Each pop makes room for the
    // next parked sender.
    while (got.size() < 4) {
      auto item = co_await rx.pop();
      got.push_back(*item);
    }
    co_return got;
  });
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

TEST(BoundedQueue, ParkedSenderIsRefusedWithItsItemWhenClosedOrCancelled) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto queue = make_bounded_queue<int>(1);
  auto& tx = queue.first;
  auto& rx = queue.second;
    EXPECT_TRUE(tx.try_push(0));
    CancellationToken token;
    std::vector<std::pair<QueueError, int>> refused;
    for (int i = 1; i <= 2; ++i) {
      // Only sender 1 gets the token, so cancelling must leave sender 2 parked. Both tasks write
      // to refused in this frame, which therefore has to outlive them.
      asio::co_spawn(ex, push_recording(tx, i, i == 1 ? &token : nullptr, refused), asio::detached);
    }
    co_await yield();
    token.cancel();
    // Letting sender 1 record its refusal before close() keeps the two reasons apart and their
    // order fixed.
    co_await yield();
    rx.close();
    co_await yield();
    co_await yield();
    EXPECT_EQ(refused, (std::vector<std::pair<QueueError, int>>{{QueueError::Cancelled, 1}, {QueueError::Closed, 2}}));
    // Neither refused value slipped into the queue; the 0 that filled it is all that is left.
    EXPECT_EQ(rx.drain(), std::vector<int>{0});
  });
}

// pop(&token) looks at the token before the queue and takes nothing when cancelled.
TEST(BoundedQueue, PopWithTokenPrefersCancellationAndKeepsTheItem) {
  run_async([]() -> asio::awaitable<void> {
    auto queue = make_bounded_queue<int>(4);
  auto& tx = queue.first;
  auto& rx = queue.second;
    CancellationToken token;
    asio::co_spawn(co_await asio::this_coro::executor, cancel_after_yield(token), asio::detached);
    // The queue is empty, so this pop really waits, and it is the spawned cancel that ends it.
    auto r = co_await rx.pop(&token);
    EXPECT_FALSE(r);
    // The ASSERT macros use a plain return, which a coroutine does not allow. This check does
    // their job and keeps error() from being called on a success.
    if (r) co_return;
    EXPECT_EQ(r.error(), QueueError::Cancelled);
    EXPECT_TRUE(tx.try_push(5));
    // The token stays fired, so even with 5 ready to take this pop reports Cancelled, and the
    // drain below still finds the 5.
    auto again = co_await rx.pop(&token);
    EXPECT_EQ(again.error(), QueueError::Cancelled);
    EXPECT_EQ(rx.drain(), std::vector<int>{5});
  });
}

}  // namespace
}  // namespace morvi
