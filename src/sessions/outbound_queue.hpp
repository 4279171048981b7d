#pragma once
// Every message the relay sends to a client goes through that client's bounded outbound
// queue (256 items), holding its byte cost against the connection's 16 MiB budget and the
// relay-wide outbound budget until the writer has written or dropped it.
//
//   try_send_frame    never waits; a full queue or budget makes the client a slow consumer
//                     (counted "slow_consumer", connection cancelled).
//   try_send_or_shed  never waits; hands the message back instead of failing the client.
//   send_with_budget  waits up to a timeout for room, shedding relay-wide load meanwhile.
// None of them logs; callers log a SendError's text when they want to.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async_semaphore.hpp"
#include "base/bounded_queue.hpp"
#include "base/cancellation_token.hpp"
#include "base/result.hpp"
#include "sessions/offline_hold.hpp"
#include "sessions/outbound_budget.hpp"
#include "sessions/outbound_cost.hpp"
#include "sessions/source_key.hpp"
#include "sessions/ws_message.hpp"

namespace morvi::sessions {

enum class SendError { SlowConsumer, Closed, Overloaded };

// "recipient outbound queue full; disconnecting", "connection closed",
// "relay-wide outbound budget exhausted".
std::string_view send_error_text(SendError error);

// One queued message. It owns its byte holds; dropping it gives them back.
struct OutboundItem {
  WsMessage message;
  std::optional<std::uint64_t> origin_time;  // first offline store, for re-sent offline items
  SemaphorePermits connection_hold;
  SemaphorePermits relay_hold;
  std::shared_ptr<OfflineHold> offline_hold;  // a delivered offline message's place under the caps
};

// A connection's 16 MiB budget; its queued bytes are the permits in use.
class ConnectionBudget final : public QueuedBytesSource {
 public:
  ConnectionBudget() : permits(static_cast<std::size_t>(kConnectionBudgetBytes)) {}
  std::uint64_t queued_bytes() const override;
  AsyncSemaphore permits;
};

using OutboundReceiver = QueueReceiver<OutboundItem>;

// The sending side kept in the ClientHandle; copies share the queue and budgets.
struct OutboundSender {
  QueueSender<OutboundItem> queue;
  std::shared_ptr<ConnectionBudget> connection_budget;
  std::shared_ptr<OutboundBudget> relay_budget;
  CancellationToken cancel;
};

struct OutboundChannel {
  OutboundSender sender;
  OutboundReceiver receiver;
  CancellationToken token;  // the connection's cancellation token
};

// Creates the connection's token, queue and budget, and registers the budget in the
// relay-wide registry under `source`.
OutboundChannel new_outbound_channel(const std::shared_ptr<OutboundBudget>& budget, SourceKey source);

Result<void, SendError> try_send_frame(const OutboundSender& sender, WsMessage message);

// None when queued; otherwise the message handed back (nothing counted, nobody cancelled).
std::optional<WsMessage> try_send_or_shed(const OutboundSender& sender, WsMessage message);

// Completes within `timeout` (plus scheduling); a cancelled connection gives Closed at once.
// `offline_hold` goes with the queued item.
boost::asio::awaitable<Result<void, SendError>> send_with_budget(const OutboundSender& sender, WsMessage message,
                                                                 std::optional<std::uint64_t> origin_time,
                                                                 std::chrono::steady_clock::duration timeout,
                                                                 std::shared_ptr<OfflineHold> offline_hold = nullptr);

}  // namespace morvi::sessions
