/*
 * Checks the periodic sweep without waiting, since time is an argument: an instant for the hooks
 * and knock quotas, and a separate count of seconds for offline messages. Each test can thus stand
 * exactly on a limit and then one step past it. The last test covers run_guarded, which keeps a
 * failing run from ending the task around it.
 */
#include "signaling/state_sweep.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "../support/rejection_counts.hpp"
#include "base/panic.hpp"

namespace morvi::signaling {
namespace {

using namespace std::chrono_literals;

// Far enough from zero that going back a day stays positive: 100,000 - 86,400 leaves 13,600
// seconds.
const SweepInstant t0 = SweepInstant{} + 100'000s;

ByteArray<16> client(std::uint8_t n) {
  ByteArray<16> id{};
  id.fill(n);
  return id;
}

TEST(SweepPredicates, IdleLimitIsStrict) {
  EXPECT_FALSE(is_idle(t0, t0 - 330s, 330s));  // exactly the limit: stays open
  EXPECT_TRUE(is_idle(t0, t0 - 330s - 1ns, 330s));
  EXPECT_FALSE(is_idle(t0, t0 + 5s, 330s));    // activity later than now counts as none elapsed
}

struct SweepFixture : ::testing::Test {
  sessions::OfflineQueues queues{4};
  circuits::KnockStore knocks{16'777'216};
  std::atomic<std::uint64_t> used{0};
  OfflineTables offline{queues, knocks, used, 268'435'456, 16'777'216};
};

TEST_F(SweepFixture, RunsTheStepsInOrderWithOneNowAndLiveSet) {
  std::vector<std::string> calls;
  const LiveSet live{client(1), client(2)};
  CircuitSweepHooks hooks;
  hooks.trim_ask_windows = [&](SweepInstant now) {
    EXPECT_EQ(now, t0);
    calls.push_back("windows");
  };
  hooks.sweep_circuits = [&](SweepInstant now, const LiveSet& l) {
    EXPECT_EQ(now, t0);
    EXPECT_EQ(l, live);
    calls.push_back("circuits");
    // The counts appear in the log line in this order, asks before pairs.
    return circuits::CircuitSweepCounts{2, 4};
  };
  // A quota window older than a day is purged by the run.
  ASSERT_TRUE(knocks.admit(sessions::IdentityTag{}, sessions::SourceKey{}, t0 - 86400s - 1ns));
  log::CaptureForTest capture;
  sweep_state(t0, 1'000'000, live, offline, 3600, hooks);
  EXPECT_EQ(calls, (std::vector<std::string>{"windows", "circuits"}));
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Swept 2 stale asks and 4 orphaned pairs"));
  // The window was one nanosecond older than a day, so the sweep itself must have purged it.
  EXPECT_EQ(knocks.with_quota([](circuits::QuotaBook& q) { return q.window_count(); }), 0u);
}

TEST_F(SweepFixture, AQuietRunLogsNothingAndUnsetHooksAreSkipped) {
  // Exactly 3600 seconds old at the first sweep, which keeps it; at 1'000'001 it is 3601 and
  // expires.
  sessions::OfflineItem fresh{Bytes(10, 1), 1'000'000 - 3600, 0, false};
  // Ten payload bytes plus 64, entered in both counts so that expiry can take it off both.
  used = 74;
  sessions::OfflineQueue queue;
  queue.items.push_back(fresh);
  queue.bytes = 74;
  queues.insert(sessions::IdentityTag{}, std::move(queue));
  log::CaptureForTest capture;
  sweep_state(t0, 1'000'000, LiveSet{}, offline, 3600, CircuitSweepHooks{});
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(used.load(), 74u);
  // One second later the message expires.
  sweep_state(t0, 1'000'001, LiveSet{}, offline, 3600, CircuitSweepHooks{});
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Expired 74 bytes of offline messages"));
  EXPECT_EQ(used.load(), 0u);
}

TEST(RunGuarded, APanicIsCountedLoggedAndTheNextRunGoesOn) {
  morvi::testing::RejectionDelta panics("task_panic");
  log::CaptureForTest capture;
  int runs = 0;
  EXPECT_FALSE(run_guarded(kSweepTaskName, [&] {
    ++runs;
    panic("secret detail of the panic");
  }));
  EXPECT_FALSE(run_guarded(kSweepTaskName, [&] { throw std::runtime_error("other"); }));
  EXPECT_TRUE(run_guarded(kSweepTaskName, [&] { ++runs; }));
  // The run that throws does not count itself, so two runs go with two failures: a panic and an
  // ordinary exception are treated alike.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(panics.count(), 2u);
  EXPECT_TRUE(capture.contains(log::Level::Error,
                               "Background task 'state sweep' panicked; it runs again next round"));
  // The panic's text may hold private data, so the log names the task and leaves the text out.
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace morvi::signaling
