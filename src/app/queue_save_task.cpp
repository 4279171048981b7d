#include "app/queue_save_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "app/error_report.hpp"
#include "base/log.hpp"

namespace morvi::app {

namespace asio = boost::asio;

namespace {

// One save on the blocking pool: its result, or none when the job did not complete. The
// caller's frame owns `state` and `persistence` until the job is back; the job captures only
// pointers, so no object with a destructor lives as a temporary of the co_await.
asio::awaitable<std::optional<Status>> save_on_pool(const state::ServerState& state,
                                                    signaling::QueuePersistence& persistence,
                                                    net::BlockingPool& blocking) {
  const state::ServerState* state_ptr = &state;
  signaling::QueuePersistence* persistence_ptr = &persistence;
  try {
    co_return co_await net::run_blocking(
        blocking, [state_ptr, persistence_ptr] { return signaling::save_queue_file(*state_ptr, *persistence_ptr); });
  } catch (...) {  // a panic (or any throw) inside the job: it did not complete
    co_return std::nullopt;
  }
}

}  // namespace

asio::awaitable<void> queue_save_task(state::ServerState state,
                                      std::shared_ptr<signaling::QueuePersistence> persistence,
                                      net::BlockingPool& blocking) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();  // the first tick is at once
  for (bool at_start = true;; at_start = false) {
    timer.expires_at(next_tick);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    next_tick += kQueueSavePeriod;
    const std::optional<Status> saved = co_await save_on_pool(state, *persistence, blocking);
    if (!saved) {
      MORVI_LOG_WARN(log_target::kPersist, "Saving the encrypted offline queue did not complete");
    } else if (!*saved) {
      MORVI_LOG_WARN(log_target::kPersist, "Saving the encrypted offline queue failed: {}",
                     error_chain_text(saved->error()));
    }
    // The periodic warnings repeat every tick; the operator is told once, at a level that is
    // hard to miss, what a save that does not work at start-up costs.
    if (at_start && !(saved && *saved)) {
      MORVI_LOG_ERROR(log_target::kPersist,
                      "The encrypted offline queue cannot be saved to {}: queued items will not survive a restart "
                      "until this is fixed",
                      persistence->data_path.native());
    }
    // A save that overran its period is followed at once by the next, not by a burst.
    const auto now = std::chrono::steady_clock::now();
    if (next_tick < now) next_tick = now;
  }
}

asio::awaitable<void> final_queue_save(state::ServerState state,
                                       std::shared_ptr<signaling::QueuePersistence> persistence,
                                       net::BlockingPool& blocking, std::string_view signal_name) {
  const std::optional<Status> saved = co_await save_on_pool(state, *persistence, blocking);
  if (!saved) {
    MORVI_LOG_ERROR(log_target::kServer, "{}: saving the offline queue did not complete", signal_name);
  } else if (!*saved) {
    MORVI_LOG_ERROR(log_target::kServer, "{}: saving the offline queue failed: {}", signal_name,
                    error_chain_text(saved->error()));
  } else {
    MORVI_LOG_INFO(log_target::kServer, "{}: offline queue saved", signal_name);
  }
}

}  // namespace morvi::app
