/*
 * Runs deferred_salvage_task on a private io_context with a hook that records what it is handed,
 * to pin down when a salvage happens. A test passes run an outcome slot, the delay before the
 * writer's token is cancelled, and the limit the task waits. When the token comes first, the hook
 * receives the slot's receiver and its messages land in salvaged. When the limit comes first, or
 * the slot is empty, salvaged stays empty.
 */
#include "sessions/deferred_salvage.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace morvi::sessions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct DeferredFixture : ::testing::Test {
  std::shared_ptr<OutboundBudget> budget = std::make_shared<OutboundBudget>(1u << 30);
  // What the salvage hook was handed: the identity and the messages left in the queue.
  std::vector<std::pair<IdentityKey, std::vector<WsMessage>>> salvaged;
  decltype(SessionHandlers::salvage) hook = [this](IdentityKey identity, std::vector<OutboundItem> unsent,
                                                   OutboundReceiver receiver) -> asio::awaitable<void> {
    // Items in unsent are recorded ahead of those still queued. The receiver is closed before it
    // is drained, so no frame can be queued behind the drain and be missed.
    std::vector<WsMessage> messages;
    for (const auto& item : unsent) messages.push_back(item.message);
    receiver.close();
    for (auto& item : receiver.drain()) messages.push_back(item.message);
    salvaged.emplace_back(identity, std::move(messages));
    co_return;
  };

  std::shared_ptr<std::optional<WriterOutcome>> outcome_with_one_message() {
    auto channel = new_outbound_channel(budget, SourceKey{});
    EXPECT_TRUE(try_send_frame(channel.sender, WsMessage::binary(Bytes{2, 42})));
    return std::make_shared<std::optional<WriterOutcome>>(WriterOutcome{std::move(channel.receiver), {}});
  }

  // Runs the task; the writer ends after `writer_ends_after` (never when negative).
  void run(std::shared_ptr<std::optional<WriterOutcome>> outcome, std::chrono::milliseconds writer_ends_after,
           std::chrono::milliseconds wait) {
    asio::io_context io;
    CancellationToken done;
    // The exchange moves the outcome out and leaves nullopt, so the receiver has one owner and a
    // second call gets nothing.
    WriterJoinView view{done, [outcome] { return std::exchange(*outcome, std::nullopt); }};
    asio::steady_timer writer_end(io);
    if (writer_ends_after.count() >= 0) {
      writer_end.expires_after(writer_ends_after);
      writer_end.async_wait([done](auto) { done.cancel(); });
    }
    IdentityKey identity{};
    identity.fill(7);
    asio::co_spawn(io, deferred_salvage_task(hook, identity, view, wait), asio::detached);
    // Returns early once no work is left; the 3 s only bound a task that hangs, and must exceed
    // each test's limit.
    io.run_for(3s);
  }
};

TEST_F(DeferredFixture, WriterEndingInTimeHandsItsQueueToTheSalvage) {
  run(outcome_with_one_message(), 20ms, 500ms);
  ASSERT_EQ(salvaged.size(), 1u);
  EXPECT_EQ(salvaged[0].first[0], 7);
  ASSERT_EQ(salvaged[0].second.size(), 1u);
  EXPECT_EQ(salvaged[0].second[0].data, (Bytes{2, 42}));
}

TEST_F(DeferredFixture, WriterStillBusyAfterTheLimitLeavesItsFramesUnsalvaged) {
  run(outcome_with_one_message(), -1ms, 100ms);
  EXPECT_TRUE(salvaged.empty());
}

TEST_F(DeferredFixture, WriterWithoutOutcomeSalvagesNothing) {
  // The writer ends at 10 ms, far inside the 500 ms limit, so the empty slot is what prevents the
  // salvage.
  run(std::make_shared<std::optional<WriterOutcome>>(), 10ms, 500ms);
  EXPECT_TRUE(salvaged.empty());
}

}  // namespace
}  // namespace morvi::sessions
