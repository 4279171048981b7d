// The queue-save task and the final save at shutdown: the first save runs at once, and each
// outcome (saved, failed with its chain of causes) gives its own log line.
#include "app/queue_save_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>

#include "base/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace morvi::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

state::ServerState empty_state() {
  state::ServerState s;
  s.config = std::make_shared<const config::ServerConfig>();
  s.offline = std::make_shared<sessions::OfflineQueues>(4);
  s.knocks = std::make_shared<circuits::KnockStore>(16'777'216);
  s.offline_budget = std::make_shared<state::OfflineBudget>();
  return s;
}

struct SaveTaskTest : ::testing::Test {
  const testing_support::TempDir temp{"morvi-savetask-"};
  const fs::path dir = temp.path();
  // A save into a directory that does not exist, and what it says: the file it could not make.
  const fs::path missing = dir / "missing" / "queue.bin";
  const std::string missing_cause =
      (dir / "missing" / "queue.moq2.tmp").string() +
      ": cannot create the temporary file: No such file or directory (os error 2)";
  const std::string missing_warning = "Saving the encrypted offline queue failed: " + missing_cause;
  std::shared_ptr<signaling::QueuePersistence> persistence = std::make_shared<signaling::QueuePersistence>();
  void SetUp() override { persistence->key.fill(7); }

  // Declared in this order so the pool (which waits for its jobs) goes before the context
  // its jobs post their results to.
  asio::io_context io;
  net::BlockingPool pool{2};
  log::CaptureForTest log_;

  // A future's handler has no work on `io` while its job is on the pool: keep the context
  // running until the result is back.
  void run_until_ready(std::future<void>& done) {
    io.restart();  // a context that ran out of work stays stopped until restarted
    auto guard = asio::make_work_guard(io);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      io.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    done.get();
  }

  std::size_t error_lines() const {
    std::size_t n = 0;
    for (const auto& record : log_.records()) n += record.level == log::Level::Error;
    return n;
  }

  // Runs the periodic task until its first tick has been handled, then stops the loop.
  void run_first_tick() {
    asio::co_spawn(io, queue_save_task(empty_state(), persistence, pool), asio::detached);
    asio::steady_timer limit(io, std::chrono::seconds(5));
    std::function<void()> poll;
    poll = [&] {
      if (fs::exists(persistence->data_path) || log_.contains(log::Level::Warn, missing_warning)) {
        io.stop();
        return;
      }
      limit.expires_after(std::chrono::milliseconds(5));
      limit.async_wait([&](auto) { poll(); });
    };
    poll();
    io.run_for(std::chrono::seconds(5));
  }
};

TEST_F(SaveTaskTest, TheFirstSaveRunsAtOnce) {
  persistence->data_path = dir / "queue.bin";
  const auto started = std::chrono::steady_clock::now();
  run_first_tick();
  EXPECT_TRUE(fs::exists(persistence->data_path));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(error_lines(), 0u);
}

// The warning names the file; the save at start-up that fails also says, once and at ERROR,
// what it costs.
TEST_F(SaveTaskTest, AFailedSaveAtStartNamesTheFileAndSaysWhatItCosts) {
  persistence->data_path = missing;
  run_first_tick();
  EXPECT_TRUE(log_.contains(log::Level::Warn, missing_warning));
  EXPECT_EQ(error_lines(), 1u);
  EXPECT_TRUE(log_.contains(log::Level::Error, "The encrypted offline queue cannot be saved to " + missing.string() +
                                                   ": queued items will not survive a restart until this is fixed"));
}

TEST_F(SaveTaskTest, TheFinalSaveLogsItsOutcome) {
  persistence->data_path = dir / "queue.bin";
  auto ok = asio::co_spawn(io, final_queue_save(empty_state(), persistence, pool, "SIGTERM"), asio::use_future);
  run_until_ready(ok);
  EXPECT_TRUE(log_.contains(log::Level::Info, "SIGTERM: offline queue saved"));
  EXPECT_TRUE(fs::exists(persistence->data_path));

  persistence->data_path = missing;
  auto failed = asio::co_spawn(io, final_queue_save(empty_state(), persistence, pool, "SIGINT"), asio::use_future);
  run_until_ready(failed);
  EXPECT_TRUE(log_.contains(log::Level::Error, "SIGINT: saving the offline queue failed: " + missing_cause));
}

}  // namespace
}  // namespace morvi::app
