#pragma once
// A sender whose message a cut connection refused (SlowConsumer, Closed) stores it offline
// for the client instead. It waits first until the cut connection's salvage has filed what it
// had queued and written for that client: the client's offline queue then holds what it was
// sent first ahead of this message, and those frames keep their places under the offline caps
// when this one finds none (it is refused, not acknowledged, instead of them being dropped
// after they were acknowledged).

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "sessions/outbound_queue.hpp"

namespace morvi::sessions {

// Waits, at most `limit`, until the salvage of `sender`'s connection has filed its frames.
boost::asio::awaitable<void> await_salvage(const OutboundSender& sender, std::chrono::steady_clock::duration limit);

}  // namespace morvi::sessions
