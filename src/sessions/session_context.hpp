#pragma once
// What every connection task of the session layer shares: the configuration, the tables of
// this layer (the clients map and the two relay-wide budgets), the timing values and the
// handlers the application wires in. The shared server state holds one SessionTables; each
// task holds a SessionContext copy.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "config/server_config.hpp"
#include "protocol/unified_frame.hpp"
#include "sessions/client_handle.hpp"
#include "sessions/outbound_budget.hpp"
#include "sessions/outbound_queue.hpp"

namespace morvi::net {
class BlockingPool;
}

namespace morvi::sessions {

struct SessionTables {
  SessionTables(std::uint64_t outbound_budget_bytes, std::uint64_t buffer_budget_bytes)
      : outbound_budget(std::make_shared<OutboundBudget>(outbound_budget_bytes)),
        buffer_budget(std::make_shared<BufferBudget>(buffer_budget_bytes)) {}
  ClientsMap clients;
  std::shared_ptr<OutboundBudget> outbound_budget;
  std::shared_ptr<BufferBudget> buffer_budget;
};

struct SessionTimings {
  std::chrono::milliseconds writer_timeout{30'000};
  std::chrono::milliseconds keepalive_timeout{60'000};
  std::optional<std::chrono::milliseconds> keepalive_interval;  // unset: 25 s plus 0-10 s
};

// A handler's failure: its text is logged at DEBUG by the session, which reads on.
using HandlerResult = Result<void, Error>;

// What the relay's synchronous path did with a packet: served or not, and where the
// receiving connection lives (its outbox's home loop, and the outbox's address as a rank
// that orders the two members of a pair the same way on both sides).
struct RelayNow {
  bool served = false;
  const void* receiver_home = nullptr;
  std::uintptr_t receiver_rank = 0;
};

// The handlers behind frame dispatch. The application wires the signaling and circuit
// handlers in.
struct SessionHandlers {
  std::function<boost::asio::awaitable<HandlerResult>(ClientId, protocol::SignalingMessage)> signaling;
  std::function<boost::asio::awaitable<HandlerResult>(ClientId, protocol::RelayPacket)> relay;
  // The relay's synchronous path for one relay packet (the whole Binary message, type byte
  // included), with the sender's own outbox for its acknowledgement: served when it handled
  // the packet completely without waiting; otherwise the packet is untouched, for `relay`.
  // Unset: every packet goes to `relay`.
  std::function<RelayNow(const ClientId&, ByteView message, Outbox& sender_outbox)> relay_now;
  std::function<boost::asio::awaitable<HandlerResult>(ClientId, protocol::ControlMessage)> control;
  // The end of a registered connection. teardown removes it from the shared tables (called
  // once per connection, never waits); unset, only its record leaves the clients map and the
  // gauges move.
  std::function<void(ClientId)> teardown;
  // The lock under which an identity's offline queue changes as a whole, held until the
  // returned guard is dropped (null when the wait failed). An identified client's close path
  // holds it from its teardown until its salvage is filed, so that nothing stored for the
  // identity after the cut goes ahead of what the connection had for it. Unset: no lock.
  std::function<boost::asio::awaitable<std::shared_ptr<void>>(IdentityKey identity)> lock_identity;
  // salvage: the end of a connection whose client had published `identity`, once its writer
  // has stopped. Under the identity's lock (`held`, the caller's, or taken here), it gives the
  // frames of `on_the_way` (written to the socket, not yet acknowledged by the client) places
  // under the identity's offline caps, files what `receiver` still holds behind them and marks
  // it salvaged; then it lets the lock go and, when `on_the_way` is empty, hands the
  // identity's stored items to a newer connection that has resumed (file_sent does otherwise).
  // Returns `on_the_way`, each frame with its place (none when the caps had no room left).
  // Unset: nothing is filed.
  std::function<boost::asio::awaitable<std::vector<OutboundItem>>(
      IdentityKey identity, std::vector<OutboundItem> on_the_way, OutboundReceiver receiver, std::shared_ptr<void> held)>
      salvage;
  // Files the frames of a cut connection that its client never got in whole (from salvage's
  // `on_the_way`, in their places; none when it got them all), in front of the identity's
  // queue, and hands the identity's stored items to a newer connection that has resumed.
  std::function<boost::asio::awaitable<void>(IdentityKey identity, std::vector<OutboundItem> frames)> file_sent;
  // The same filing without waiting, for a connection that ends where its event loop no
  // longer runs (the loop shut down around it).
  std::function<void(IdentityKey identity, OutboundReceiver receiver)> salvage_now;
};

struct SessionContext {
  std::shared_ptr<const config::ServerConfig> config;
  std::shared_ptr<SessionTables> tables;
  SessionTimings timings;
  SessionHandlers handlers;
  // The process's pool for blocking calls (it outlives every task). The decoy answers from a
  // configured root directory there; null only in tests that never serve a root.
  net::BlockingPool* blocking_pool = nullptr;
  // Reports a panic that ended one connection (logged and counted by the application).
  std::function<void(std::exception_ptr)> report_panic;
};

}  // namespace morvi::sessions
