#pragma once
// The salvage a connection task leaves behind when it is dropped before its close path ran
// (aborted or unwinding) after its client published an identity: the connection guard has
// cancelled and torn the connection down, and this short-lived task waits for the writer to
// hand back its queue, then files the unsent frames for the identity.

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation_token.hpp"
#include "sessions/connection_tasks.hpp"
#include "sessions/session_context.hpp"

namespace morvi::sessions {

// The writer normally ends well within this after the cancellation (it closes the WebSocket
// with a limit of 1 s).
inline constexpr std::chrono::seconds kDeferredSalvageWriterWait{2};

// The writer task as the guard shares it: `done` fires when the writer has ended;
// take_outcome() gives its WriterOutcome once, or none when it panicked or was aborted.
struct WriterJoinView {
  CancellationToken done;
  std::function<std::optional<WriterOutcome>()> take_outcome;
};

// Waits at most `wait` for the writer; when it ended in time with an outcome, hands the
// outcome's unsent items and queue to `salvage` for the identity. Otherwise nothing is
// salvaged. Logs nothing of its own.
boost::asio::awaitable<void> deferred_salvage_task(decltype(SessionHandlers::salvage) salvage, IdentityKey identity,
                                                   WriterJoinView writer,
                                                   std::chrono::nanoseconds wait = kDeferredSalvageWriterWait);

}  // namespace morvi::sessions
