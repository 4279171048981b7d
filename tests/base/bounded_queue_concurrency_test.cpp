// BoundedQueue with many senders on many threads and one receiver: every item arrives once,
// each sender's items in order, and a cancelled receiver loses nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/bounded_queue.hpp"
#include "base/cancellation_token.hpp"
#include "tests/base/async_test_support.hpp"

namespace morvi {
namespace {

namespace asio = boost::asio;

void run_threads(asio::io_context& io, int threads) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  for (auto& t : pool) t.join();
}

struct Msg {
  int sender;
  int seq;
};

// Tasks take their state as parameters of named coroutines: g++ 12 destroys the captures of
// a coroutine lambda handed to co_spawn one time too many.
asio::awaitable<void> send_in_order(QueueSender<Msg> tx, int s, int count) {
  for (int i = 0; i < count; ++i) {
    // Mix waiting pushes with non-waiting ones that retry.
    if (i % 3 == 0) {
      Msg m{s, i};
      for (;;) {
        auto r = tx.try_push(m);
        if (r) break;
        EXPECT_EQ(r.error().reason(), QueueError::Full);
        m = r.error().take_item();
        co_await morvi::testing::yield();
      }
    } else {
      auto r = co_await tx.push(Msg{s, i});
      EXPECT_TRUE(r);
    }
  }
}

asio::awaitable<void> receive_all(QueueReceiver<Msg> rx, std::map<int, int>& next, int& received) {
  for (;;) {
    auto m = co_await rx.pop();
    if (!m) {
      EXPECT_EQ(m.error(), QueueError::Closed);
      co_return;
    }
    EXPECT_EQ(next[m->sender], m->seq);
    next[m->sender] = m->seq + 1;
    ++received;
  }
}

TEST(BoundedQueueConcurrency, ManySendersOneReceiverNothingLostOrReordered) {
  constexpr int kSenders = 16;
  constexpr int kPerSender = 500;
  asio::io_context io(4);
  auto queue = make_bounded_queue<Msg>(8);
  std::map<int, int> next;
  int received = 0;
  for (int s = 0; s < kSenders; ++s) {
    asio::co_spawn(asio::make_strand(io), send_in_order(queue.first, s, kPerSender), asio::detached);
  }
  { auto drop = std::move(queue.first); }  // the senders' copies keep the queue open
  asio::co_spawn(asio::make_strand(io), receive_all(std::move(queue.second), next, received), asio::detached);
  run_threads(io, 4);
  EXPECT_EQ(received, kSenders * kPerSender);
}

asio::awaitable<void> send_counting(QueueSender<int> tx, std::atomic<int>& sent, std::atomic<int>& refused) {
  for (int i = 0; i < 200; ++i) {
    auto r = co_await tx.push(i);
    if (r) {
      ++sent;
    } else {
      EXPECT_EQ(r.error().reason(), QueueError::Closed);
      ++refused;
    }
  }
}

asio::awaitable<void> receive_until_cancelled(QueueReceiver<int> rx, const CancellationToken* token, int& popped,
                                              std::size_t& drained) {
  for (;;) {
    auto m = co_await rx.pop(token);
    if (!m) break;
    ++popped;
  }
  rx.close();
  drained = rx.drain().size();
}

// The receiver is cancelled by another thread part way; it then closes and drains. Items
// popped plus items drained equal the items whose push succeeded; the rest were refused.
TEST(BoundedQueueConcurrency, CancelledReceiverThenDrainAccountsForEveryItem) {
  for (int round = 0; round < 20; ++round) {
    asio::io_context io(4);
    auto queue = make_bounded_queue<int>(16);
    CancellationToken token;
    std::atomic<int> sent{0};
    std::atomic<int> refused{0};
    int popped = 0;
    std::size_t drained = 0;
    for (int s = 0; s < 8; ++s) {
      asio::co_spawn(io, send_counting(queue.first, sent, refused), asio::detached);
    }
    { auto drop = std::move(queue.first); }
    asio::co_spawn(io, receive_until_cancelled(std::move(queue.second), &token, popped, drained), asio::detached);
    std::thread canceller([&] {
      while (sent.load() < 300) std::this_thread::yield();
      token.cancel();
    });
    run_threads(io, 4);
    canceller.join();
    EXPECT_EQ(sent.load() + refused.load(), 1600);
    EXPECT_EQ(static_cast<std::size_t>(popped) + drained, static_cast<std::size_t>(sent.load()));
  }
}

}  // namespace
}  // namespace morvi
