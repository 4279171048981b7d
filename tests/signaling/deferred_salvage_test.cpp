/*
 * Runs deferred_salvage_task on a private io_context and checks what reaches the offline queues.
 * Each test picks an identity and an outcome, then run() hands the task a view made of a token,
 * cancelled when the writer ends, and a callback that yields the writer's outcome. Looking up the
 * identity's tag afterwards shows whether the packet left with the writer was stored.
 */
#include "signaling/deferred_salvage.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "protocol/unified_frame.hpp"

namespace morvi::signaling {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct DeferredFixture : ::testing::Test {
  sessions::ClientsMap clients;
  sessions::IdentityIndex identities;
  sessions::OfflineQueues queues{4};
  circuits::KnockStore knocks{16'777'216};
  std::atomic<std::uint64_t> used{0};
  std::shared_ptr<sessions::OutboundBudget> budget = std::make_shared<sessions::OutboundBudget>(1u << 30);
  // Built from the members above, so it must stay declared after them: members are initialised in
  // declaration order.
  SignalingContext ctx{clients, identities, OfflineTables{queues, knocks, used, 1u << 28, 1u << 24}, 3600, {}, {}};
  sessions::IdentityKey identity{};

  // A writer outcome whose queue still holds one relay packet.
  std::shared_ptr<std::optional<sessions::WriterOutcome>> outcome_with_packet() {
    auto channel = sessions::new_outbound_channel(budget, sessions::SourceKey{});
    protocol::RelayPacket packet;
    packet.payload = Bytes{42};
    EXPECT_TRUE(sessions::try_send_frame(channel.sender, protocol::UnifiedFrame{packet}.encode()));
    return std::make_shared<std::optional<sessions::WriterOutcome>>(
        sessions::WriterOutcome{std::move(channel.receiver), std::nullopt});
  }

  // Runs the task; the writer ends after `writer_ends_after` (never when negative).
  void run(std::shared_ptr<std::optional<sessions::WriterOutcome>> outcome, std::chrono::milliseconds writer_ends_after,
           std::chrono::milliseconds wait) {
    asio::io_context io;
    CancellationToken done;
    // The exchange gives the outcome out once; a second call gets nullopt.
    WriterJoinView view{done, [outcome] { return std::exchange(*outcome, std::nullopt); }};
    asio::steady_timer writer_end(io);
    // A negative value arms no timer, so done is never cancelled and only the task's own limit can
    // end the wait.
    if (writer_ends_after.count() >= 0) {
      writer_end.expires_after(writer_ends_after);
      writer_end.async_wait([done](auto) { done.cancel(); });
    }
    asio::co_spawn(io, deferred_salvage_task(nullptr, ctx, identity, view, wait), asio::detached);
    // Returns early once no work is left, so 3 s is just an upper bound above the longest wait,
    // 500 ms.
    io.run_for(3s);
  }
};

TEST_F(DeferredFixture, WriterEndingInTimeHasItsQueueSalvaged) {
  identity.fill(7);
  run(outcome_with_packet(), 20ms, 500ms);
  auto q = queues.get(sessions::id_tag(identity));
  ASSERT_TRUE(q);
  ASSERT_EQ(q->items.size(), 1u);
  EXPECT_EQ(q->items[0].payload, Bytes{42});
}

TEST_F(DeferredFixture, WriterStillBusyAfterTheLimitLeavesItsFramesUnsalvaged) {
  identity.fill(8);
  run(outcome_with_packet(), -1ms, 100ms);
  EXPECT_FALSE(queues.contains(sessions::id_tag(identity)));
}

TEST_F(DeferredFixture, WriterWithoutOutcomeSalvagesNothing) {
  identity.fill(9);
  // The writer ends in time, after 10 ms of 500, but the optional is empty.
  run(std::make_shared<std::optional<sessions::WriterOutcome>>(), 10ms, 500ms);
  EXPECT_FALSE(queues.contains(sessions::id_tag(identity)));
}

}  // namespace
}  // namespace morvi::signaling
