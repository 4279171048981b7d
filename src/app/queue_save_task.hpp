#pragma once
// The periodic save of the encrypted offline queue: at once, then every 300 s, on the
// blocking pool. A failed save is logged and retried at the next tick (the save at start-up
// that fails also says, once, that queued items will not survive a restart); the task never
// ends by itself and stops with the server branch at shutdown.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>

#include "net/blocking_pool.hpp"
#include "signaling/queue_persistence.hpp"
#include "state/server_state.hpp"

namespace morvi::app {

inline constexpr std::chrono::seconds kQueueSavePeriod{300};

boost::asio::awaitable<void> queue_save_task(state::ServerState state,
                                             std::shared_ptr<signaling::QueuePersistence> persistence,
                                             net::BlockingPool& blocking);

// The final save at shutdown after signal `signal_name`: saved, failed or did not complete,
// each with its log line. Never fails.
boost::asio::awaitable<void> final_queue_save(state::ServerState state,
                                              std::shared_ptr<signaling::QueuePersistence> persistence,
                                              net::BlockingPool& blocking, std::string_view signal_name);

}  // namespace morvi::app
