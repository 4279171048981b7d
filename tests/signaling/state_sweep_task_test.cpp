#include "signaling/state_sweep_task.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "sessions/log_tags.hpp"
#include "signaling_tables.hpp"

namespace morvi::signaling {
namespace {

using namespace std::chrono_literals;

struct SweepTaskFixture : ::testing::Test, testing::SignalingTables {
  SignalingContext ctx{clients, identities, offline_tables(), 3600, {}, {}};
  const SweepInstant t0 = SweepInstant{} + 1'000'000s;

  std::pair<ClientId, CancellationToken> connect(SweepInstant last_activity) {
    auto channel = sessions::new_outbound_channel(budget, sessions::SourceKey{});
    const ClientId id = sessions::draw_client_id();
    clients.insert(id, sessions::ClientHandle(id, TcpEndpoint{}, sessions::SourceKey{}, {}, channel.sender, last_activity));
    return {id, channel.token};
  }
};

TEST_F(SweepTaskFixture, IdleClientsAreCancelledButStayLiveForTheRun) {
  const auto limit = 330s;
  auto [quiet_id, quiet] = connect(t0 - 330s - 1ms);
  auto [edge_id, edge] = connect(t0 - 330s);
  auto [future_id, future] = connect(t0 + 10s);
  // Inside a handler (a long offline delivery, say): what the client sent meanwhile is not
  // read yet, so its read loop judges it once it has.
  auto [busy_id, busy] = connect(t0 - 600s);
  clients.with(busy_id, [](sessions::ClientHandle& h) { h.in_handler = true; });
  LiveSet seen;
  CircuitSweepHooks hooks;
  hooks.sweep_circuits = [&](SweepInstant, const LiveSet& live) {
    seen = live;
    return circuits::CircuitSweepCounts{};
  };
  log::CaptureForTest capture;
  run_sweep_tick(ctx, hooks, limit, t0, 5'000'000);
  EXPECT_TRUE(quiet.is_cancelled());
  EXPECT_FALSE(edge.is_cancelled());
  EXPECT_FALSE(future.is_cancelled());
  EXPECT_FALSE(busy.is_cancelled());
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Closing idle client " + sessions::log_tag_id(quiet_id)));
  // Cancelling only ends the connection's tasks: its teardown removes it later.
  EXPECT_EQ(seen, (LiveSet{quiet_id, edge_id, future_id, busy_id}));
  // At the next tick the connection at the edge has been silent too long.
  run_sweep_tick(ctx, hooks, limit, t0 + 60s, 5'000'060);
  EXPECT_TRUE(edge.is_cancelled());
}

TEST_F(SweepTaskFixture, APanickingHookSkipsTheRestOfTheRunOnly) {
  CircuitSweepHooks hooks;
  int circuit_runs = 0;
  bool explode = true;
  hooks.trim_ask_windows = [&](SweepInstant) {
    if (explode) throw std::runtime_error("boom");
  };
  hooks.sweep_circuits = [&](SweepInstant, const LiveSet&) {
    ++circuit_runs;
    return circuits::CircuitSweepCounts{};
  };
  EXPECT_FALSE(run_guarded(kSweepTaskName, [&] { run_sweep_tick(ctx, hooks, 330s, t0, 1); }));
  EXPECT_EQ(circuit_runs, 0);
  explode = false;
  EXPECT_TRUE(run_guarded(kSweepTaskName, [&] { run_sweep_tick(ctx, hooks, 330s, t0 + 60s, 61); }));
  EXPECT_EQ(circuit_runs, 1);
}

}  // namespace
}  // namespace morvi::signaling
