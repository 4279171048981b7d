#pragma once
// The running server: the accept loop (admission, then one accept_connection task per
// admitted connection; the loop never waits for them) raced against SIGTERM and SIGINT. The
// first signal drops the accept loop (the listener closes; open connections are not
// drained), logs "{signal}: exiting" and returns success, so the process exits with 0.

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "app/build_server_state.hpp"
#include "base/result.hpp"
#include "net/blocking_pool.hpp"
#include "net/event_loops.hpp"

namespace morvi::app {

inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// Accepts for ever; returns only when cancelled. Each admitted connection goes to the next
// of `loops` and lives there. With persistence it also starts the queue-save task, whose
// saves run on `blocking`.
boost::asio::awaitable<void> run_server(BuiltServer& server, net::BlockingPool& blocking, net::EventLoops& loops);

// Runs run_server until one of the server's two signal sets fires (at once for a signal
// caught during start-up); then shuts down (with persistence, after a final save on
// `blocking`).
boost::asio::awaitable<Status> run_main_loop(BuiltServer server, net::BlockingPool& blocking, net::EventLoops& loops);

}  // namespace morvi::app
