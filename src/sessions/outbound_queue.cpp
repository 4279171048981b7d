#include "sessions/outbound_queue.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/metrics.hpp"

// GCC 12 inlines the awaitable frame's operator new (asio's recycling allocator, which may use
// aligned_alloc) into send_with_budget and then misreads the frame's matching operator delete
// (which frees through the same allocator) as a mismatch. The pairing is asio's own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace morvi::sessions {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// How long send_with_budget waits for relay-wide room before shedding again.
constexpr std::chrono::milliseconds kRelaySlice{250};

std::uint64_t shortfall(std::uint64_t cost, const AsyncSemaphore& permits) {
  const std::uint64_t available = permits.available();
  return cost > available ? cost - available : 0;
}

void refuse_slow_consumer(const OutboundSender& sender) {
  metrics::record_rejection("slow_consumer");
  sender.cancel.cancel();
}

}  // namespace

std::string_view send_error_text(SendError error) {
  switch (error) {
    case SendError::SlowConsumer: return "recipient outbound queue full; disconnecting";
    case SendError::Closed: return "connection closed";
    case SendError::Overloaded: return "relay-wide outbound budget exhausted";
  }
  return "connection closed";
}

std::uint64_t ConnectionBudget::queued_bytes() const {
  const std::uint64_t available = permits.available();
  return available >= kConnectionBudgetBytes ? 0 : kConnectionBudgetBytes - available;
}

OutboundChannel new_outbound_channel(const std::shared_ptr<OutboundBudget>& budget, SourceKey source) {
  auto [tx, rx] = make_bounded_queue<OutboundItem>(kOutboundQueueCapacity);
  CancellationToken token;
  auto connection_budget = std::make_shared<ConnectionBudget>();
  budget->registry.push(connection_budget, token, source);
  return OutboundChannel{OutboundSender{std::move(tx), std::move(connection_budget), budget, token}, std::move(rx),
                         token};
}

Result<void, SendError> try_send_frame(const OutboundSender& sender, WsMessage message) {
  if (sender.cancel.is_cancelled()) return fail(SendError::Closed);
  const std::uint64_t cost = outbound_cost(message);
  auto connection_hold = sender.connection_budget->permits.try_acquire(static_cast<std::size_t>(cost));
  if (!connection_hold) {
    refuse_slow_consumer(sender);
    return fail(SendError::SlowConsumer);
  }
  auto relay_hold = sender.relay_budget->permits.try_acquire(static_cast<std::size_t>(cost));
  if (!relay_hold) {
    sender.relay_budget->registry.shed(shortfall(cost, sender.relay_budget->permits), "outbound_shed");
    metrics::record_rejection("global_outbound");
    return fail(SendError::Overloaded);
  }
  auto queue = sender.queue;
  auto pushed = queue.try_push(OutboundItem{std::move(message), std::nullopt, std::move(*connection_hold),
                                            std::move(*relay_hold), nullptr});
  if (!pushed) {
    if (pushed.error().reason() == QueueError::Full) {
      refuse_slow_consumer(sender);
      return fail(SendError::SlowConsumer);
    }
    return fail(SendError::Closed);
  }
  return {};
}

std::optional<WsMessage> try_send_or_shed(const OutboundSender& sender, WsMessage message) {
  if (sender.cancel.is_cancelled()) return message;
  const std::uint64_t cost = outbound_cost(message);
  auto connection_hold = sender.connection_budget->permits.try_acquire(static_cast<std::size_t>(cost));
  if (!connection_hold) return message;
  auto relay_hold = sender.relay_budget->permits.try_acquire(static_cast<std::size_t>(cost));
  if (!relay_hold) {
    sender.relay_budget->registry.shed(shortfall(cost, sender.relay_budget->permits), "outbound_shed");
    return message;
  }
  auto queue = sender.queue;
  auto pushed = queue.try_push(OutboundItem{std::move(message), std::nullopt, std::move(*connection_hold),
                                            std::move(*relay_hold), nullptr});
  if (!pushed) return std::move(pushed.error().take_item().message);
  return std::nullopt;
}

namespace {

// Queues at once when both budgets and the queue have room right now (the waits of
// send_with_budget would take it at once too), without arming their timers, which cost more
// than the send itself on a relay's busy path. None when it must wait; `message` is then
// still the caller's.
std::optional<Result<void, SendError>> queue_if_room_now(const OutboundSender& sender, WsMessage& message,
                                                         std::optional<std::uint64_t> origin_time, std::uint64_t cost,
                                                         const std::shared_ptr<OfflineHold>& offline_hold) {
  auto connection_now = sender.connection_budget->permits.try_acquire(static_cast<std::size_t>(cost));
  if (!connection_now) return std::nullopt;
  auto relay_now = sender.relay_budget->permits.try_acquire(static_cast<std::size_t>(cost));
  if (!relay_now) return std::nullopt;
  auto queue = sender.queue;
  auto pushed =
      queue.try_push(OutboundItem{std::move(message), origin_time, std::move(*connection_now), std::move(*relay_now),
                                  offline_hold});
  if (pushed) return Result<void, SendError>();
  if (pushed.error().reason() == QueueError::Closed) return Result<void, SendError>(fail(SendError::Closed));
  message = std::move(pushed.error().take_item().message);  // full: the caller waits for room
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<void, SendError>> send_with_budget(const OutboundSender& sender_ref, WsMessage message,
                                                          std::optional<std::uint64_t> origin_time,
                                                          std::chrono::steady_clock::duration timeout,
                                                          std::shared_ptr<OfflineHold> offline_hold) {
  const OutboundSender sender = sender_ref;  // the caller's may not outlive a suspension
  if (sender.cancel.is_cancelled()) co_return fail(SendError::Closed);
  const std::uint64_t cost = outbound_cost(message);
  if (std::optional<Result<void, SendError>> now = queue_if_room_now(sender, message, origin_time, cost, offline_hold)) {
    co_return std::move(*now);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);

  // Each wait below passes the token, so a cancelled connection ends it at once.
  timer.expires_at(deadline);
  // Awaitables are built in named variables first: g++ 12 mishandles non-trivial
  // temporaries inside a co_await expression.
  auto connection_acquire = sender.connection_budget->permits.acquire(static_cast<std::size_t>(cost), &sender.cancel);
  auto connection_timeout = timer.async_wait(asio::use_awaitable);
  auto connection_wait = co_await (std::move(connection_acquire) || std::move(connection_timeout));
  if (sender.cancel.is_cancelled()) co_return fail(SendError::Closed);
  if (connection_wait.index() == 1 || !std::get<0>(connection_wait).ok()) {
    refuse_slow_consumer(sender);
    co_return fail(SendError::SlowConsumer);
  }
  SemaphorePermits connection_hold = std::move(std::get<0>(connection_wait).value());

  SemaphorePermits relay_hold;
  for (;;) {
    if (auto taken = sender.relay_budget->permits.try_acquire(static_cast<std::size_t>(cost))) {
      relay_hold = std::move(*taken);
      break;
    }
    sender.relay_budget->registry.shed(shortfall(cost, sender.relay_budget->permits), "outbound_shed");
    const auto slice_end = std::min(deadline, std::chrono::steady_clock::now() + kRelaySlice);
    timer.expires_at(slice_end);
    auto relay_acquire = sender.relay_budget->permits.acquire(static_cast<std::size_t>(cost), &sender.cancel);
    auto relay_timeout = timer.async_wait(asio::use_awaitable);
    auto relay_wait = co_await (std::move(relay_acquire) || std::move(relay_timeout));
    if (sender.cancel.is_cancelled()) co_return fail(SendError::Closed);
    if (relay_wait.index() == 0 && std::get<0>(relay_wait).ok()) {
      relay_hold = std::move(std::get<0>(relay_wait).value());
      break;
    }
    if (slice_end >= deadline) {
      metrics::record_rejection("global_outbound");
      co_return fail(SendError::Overloaded);
    }
  }

  timer.expires_at(deadline);
  auto queue = sender.queue;
  OutboundItem item{std::move(message), origin_time, std::move(connection_hold), std::move(relay_hold),
                    std::move(offline_hold)};
  auto push = queue.push(std::move(item), &sender.cancel);
  auto push_timeout = timer.async_wait(asio::use_awaitable);
  auto pushed = co_await (std::move(push) || std::move(push_timeout));
  if (pushed.index() == 0 && std::get<0>(pushed).ok()) co_return Result<void, SendError>();
  if (sender.cancel.is_cancelled()) co_return fail(SendError::Closed);
  if (pushed.index() == 0 && std::get<0>(pushed).error().reason() == QueueError::Closed) {
    co_return fail(SendError::Closed);
  }
  refuse_slow_consumer(sender);
  co_return fail(SendError::SlowConsumer);
}

}  // namespace morvi::sessions
