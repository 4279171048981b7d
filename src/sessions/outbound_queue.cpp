#include "sessions/outbound_queue.hpp"

#include <algorithm>

#include "metrics/metrics.hpp"
#include "sessions/connection_writer.hpp"

// GCC 12 inlines the awaitable frame's operator new (asio's recycling allocator) into these
// coroutines and then misreads the frame's matching operator delete as a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace morvi::sessions {

namespace asio = boost::asio;

namespace {

// How long send_with_budget waits for relay-wide room before shedding again.
constexpr std::chrono::milliseconds kRelaySlice{250};
// A sender waiting for room looks at the receiver's writer every quarter of its wait, at most
// this often.
constexpr std::chrono::milliseconds kMinProgressLook{1};

// A sender's wait for room in a receiver's queue: it runs only while the receiver's writer
// hands the socket nothing, as the writer's own stall check does, so a receiver that reads
// slowly but steadily (a frame larger than its pace takes in the whole wait, a run of notices
// ahead of the sender's frame) is waited for, and one that takes nothing is still given up
// `timeout` after its last byte.
class WriterProgressLimit final : public WaitLimit {
 public:
  WriterProgressLimit(std::shared_ptr<const Outbox> outbox, std::chrono::nanoseconds timeout)
      : outbox_(std::move(outbox)),
        look_every_(std::max<std::chrono::nanoseconds>(timeout / 4, kMinProgressLook)),
        stall_(timeout, outbox_->bytes_written(), Clock::now()) {}
  Clock::time_point first() override { return Clock::now() + look_every_; }
  std::optional<Clock::time_point> next(Clock::time_point now) override {
    if (stall_.stalled(outbox_->bytes_written(), now)) return std::nullopt;
    return now + look_every_;
  }

 private:
  std::shared_ptr<const Outbox> outbox_;
  std::chrono::nanoseconds look_every_;
  StallCheck stall_;
};

std::uint64_t shortfall(std::uint64_t cost, const AsyncSemaphore& permits) {
  const std::uint64_t available = permits.available();
  return cost > available ? cost - available : 0;
}

void refuse_slow_consumer(const Outbox& outbox) {
  metrics::record_rejection("slow_consumer");
  outbox.cancel_token().cancel();
}

// A frame found no relay-wide room: the largest queues are shed, the connection's share is
// given back. Out of line, so the send that finds room runs no more code than before.
[[gnu::cold, gnu::noinline]] Result<void, SendError> refuse_overloaded(Outbox& outbox, std::uint64_t cost,
                                                                        bool connection_held) {
  outbox.relay_budget().registry.shed(shortfall(cost, outbox.relay_budget().permits), "outbound_shed");
  metrics::record_rejection("global_outbound");
  if (connection_held) outbox.connection_budget().release_taken(static_cast<std::size_t>(cost));
  return fail(SendError::Overloaded);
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

OutboundChannel new_outbound_channel(const std::shared_ptr<OutboundBudget>& budget, SourceKey source) {
  CancellationToken token;
  auto outbox = std::make_shared<Outbox>(budget, token);
  budget->registry.push(outbox, token, source);
  return OutboundChannel{OutboundSender{outbox, token}, OutboundReceiver(outbox), token};
}

namespace {

Result<void, SendError> try_send(Outbox& outbox, const FrameSource& frame, OutboxEntry entry, Outbox::Room room) {
  if (outbox.cancel_token().is_cancelled()) return fail(SendError::Closed);
  const std::uint64_t cost = entry.cost;
  const auto n = static_cast<std::size_t>(cost);
  const bool connection_held = outbox.connection_budget().try_take(n);
  if (!connection_held) {
    if (room == Outbox::Room::Queue) {
      refuse_slow_consumer(outbox);
      return fail(SendError::SlowConsumer);
    }
    // What others queued for the connection spent its budget: its own frame still goes out,
    // outside it (the own-frame room bounds what can stand there).
    entry.flags |= OutboxEntry::kNoConnectionHold;
  }
  AsyncSemaphore& relay = outbox.relay_budget().permits;
  if (!relay.try_take(n)) return refuse_overloaded(outbox, cost, connection_held);
  const Outbox::Push pushed = outbox.try_push(frame, entry, room);
  if (pushed == Outbox::Push::Queued) return {};
  if (connection_held) outbox.connection_budget().release_taken(n);
  relay.release_taken(n);
  if (pushed == Outbox::Push::Full) {
    refuse_slow_consumer(outbox);
    return fail(SendError::SlowConsumer);
  }
  return fail(SendError::Closed);
}

// The entry of a frame written straight into the queue, its WebSocket payload being
// `payload_length` bytes.
OutboxEntry entry_for_frame(std::uint64_t payload_length) {
  OutboxEntry entry;
  entry.cost = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(payload_length, 1, kConnectionBudgetBytes));
  entry.write_cost = payload_length;
  return entry;
}

}  // namespace

Result<void, SendError> try_send_frame(Outbox& outbox, const protocol::WsMessage& message) {
  return try_send(outbox, MessageFrame(message), outbox_entry_for(message, outbound_cost(message), std::nullopt),
                  Outbox::Room::Queue);
}

Result<void, SendError> try_send_frame(Outbox& outbox, const FrameSource& frame, std::uint64_t payload_length) {
  return try_send(outbox, frame, entry_for_frame(payload_length), Outbox::Room::Queue);
}

Result<void, SendError> try_send_own_frame(Outbox& outbox, const protocol::WsMessage& message) {
  return try_send(outbox, MessageFrame(message), outbox_entry_for(message, outbound_cost(message), std::nullopt),
                  Outbox::Room::Own);
}

Result<void, SendError> try_send_own_frame(Outbox& outbox, const FrameSource& frame, std::uint64_t payload_length) {
  return try_send(outbox, frame, entry_for_frame(payload_length), Outbox::Room::Own);
}

Result<void, SendError> try_send_frame(const OutboundSender& sender, protocol::WsMessage message) {
  return try_send_frame(*sender.outbox, message);
}

std::optional<protocol::WsMessage> try_send_or_shed(const OutboundSender& sender, protocol::WsMessage message) {
  Outbox& outbox = *sender.outbox;
  if (outbox.cancel_token().is_cancelled()) return message;
  const std::uint64_t cost = outbound_cost(message);
  const auto n = static_cast<std::size_t>(cost);
  if (!outbox.connection_budget().try_take(n)) return message;
  AsyncSemaphore& relay = outbox.relay_budget().permits;
  if (!relay.try_take(n)) {
    outbox.relay_budget().registry.shed(shortfall(cost, relay), "outbound_shed");
    outbox.connection_budget().release_taken(n);
    return message;
  }
  OutboxEntry entry = outbox_entry_for(message, cost, std::nullopt);
  if (outbox.try_push(MessageFrame(message), entry) == Outbox::Push::Queued) return std::nullopt;
  outbox.connection_budget().release_taken(n);
  relay.release_taken(n);
  return message;
}

Result<void, SendError> send_notice(const OutboundSender& sender, protocol::WsMessage message) {
  Outbox& outbox = *sender.outbox;
  if (outbox.cancel_token().is_cancelled()) return fail(SendError::Closed);
  const std::uint64_t cost = outbound_cost(message);
  const auto n = static_cast<std::size_t>(cost);
  // Others may have spent the connection's budget: a notice then goes without a share of
  // it, as the connection's own frames do; how many can be waiting is bounded by what
  // causes them.
  const bool connection_held = outbox.connection_budget().try_take(n);
  AsyncSemaphore& relay = outbox.relay_budget().permits;
  if (!relay.try_take(n)) return refuse_overloaded(outbox, cost, connection_held);
  OutboundItem item{std::move(message), std::nullopt,
                    connection_held ? outbox.connection_budget().adopt(n) : SemaphorePermits{}, relay.adopt(n),
                    nullptr};
  if (outbox.queue_or_wait(std::move(item)) == Outbox::Push::Closed) return fail(SendError::Closed);
  return {};
}

bool try_queue_now(Outbox& outbox, const FrameSource& frame, std::uint64_t payload_length) {
  const std::uint64_t cost = std::clamp<std::uint64_t>(payload_length, 1, kConnectionBudgetBytes);
  const auto n = static_cast<std::size_t>(cost);
  if (outbox.cancel_token().is_cancelled()) return false;
  if (!outbox.connection_budget().try_take(n)) return false;
  AsyncSemaphore& relay = outbox.relay_budget().permits;
  if (!relay.try_take(n)) {
    outbox.connection_budget().release_taken(n);
    return false;
  }
  OutboxEntry entry;
  entry.cost = static_cast<std::uint32_t>(cost);
  entry.write_cost = payload_length;
  if (outbox.try_push(frame, entry) == Outbox::Push::Queued) return true;
  outbox.connection_budget().release_taken(n);
  relay.release_taken(n);
  return false;
}

asio::awaitable<Result<void, SendError>> send_with_budget(const OutboundSender& sender_ref, protocol::WsMessage message,
                                                          std::optional<std::uint64_t> origin_time,
                                                          std::chrono::steady_clock::duration timeout,
                                                          std::shared_ptr<OfflineHold> offline_hold,
                                                          const CancellationToken* sending) {
  const OutboundSender sender = sender_ref;  // the caller's may not outlive a suspension
  Outbox& outbox = *sender.outbox;
  if (sender.cancel.is_cancelled() || (sending != nullptr && sending->is_cancelled())) {
    co_return fail(SendError::Closed);
  }
  const std::uint64_t cost = outbound_cost(message);
  const auto n = static_cast<std::size_t>(cost);

  // Room right now: queued without arming any timer, which would cost more than the send.
  if (outbox.connection_budget().try_take(n)) {
    if (outbox.relay_budget().permits.try_take(n)) {
      OutboxEntry entry = outbox_entry_for(message, cost, origin_time, offline_hold);
      const Outbox::Push pushed = outbox.try_push(MessageFrame(message), entry);
      if (pushed == Outbox::Push::Queued) co_return Result<void, SendError>();
      outbox.relay_budget().permits.release_taken(n);
      if (pushed == Outbox::Push::Closed) {
        outbox.connection_budget().release_taken(n);
        co_return fail(SendError::Closed);
      }
    }
    outbox.connection_budget().release_taken(n);
  }

  // The waits end when the receiver's connection ends, or the sending one's.
  std::optional<CancellationToken> either;
  CancelCallback receiver_cut, sender_cut;
  if (sending != nullptr) {
    either.emplace();
    receiver_cut = sender.cancel.on_cancel([token = *either] { token.cancel(); });
    sender_cut = sending->on_cancel([token = *either] { token.cancel(); });
  }
  const CancellationToken& cancel = either ? *either : sender.cancel;

  // One limit for both waits for this receiver: its budget, then a place in its queue.
  const auto progress = std::make_shared<WriterProgressLimit>(sender.outbox, timeout);
  auto connection_wait = co_await outbox.connection_budget().acquire_within(n, progress, &cancel);
  if (cancel.is_cancelled()) co_return fail(SendError::Closed);
  if (!connection_wait) {
    refuse_slow_consumer(outbox);
    co_return fail(SendError::SlowConsumer);
  }
  SemaphorePermits connection_hold = std::move(connection_wait).value();

  // The relay-wide budget is not this receiver's doing: a fixed wait, then Overloaded.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SemaphorePermits relay_hold;
  AsyncSemaphore& relay = outbox.relay_budget().permits;
  for (;;) {
    if (auto taken = relay.try_acquire(n)) {
      relay_hold = std::move(*taken);
      break;
    }
    outbox.relay_budget().registry.shed(shortfall(cost, relay), "outbound_shed");
    const auto slice_end = std::min(deadline, std::chrono::steady_clock::now() + kRelaySlice);
    auto relay_wait = co_await relay.acquire_before(n, slice_end, &cancel);
    if (cancel.is_cancelled()) co_return fail(SendError::Closed);
    if (relay_wait) {
      relay_hold = std::move(relay_wait).value();
      break;
    }
    if (slice_end >= deadline) {
      metrics::record_rejection("global_outbound");
      co_return fail(SendError::Overloaded);
    }
  }

  OutboundItem item{std::move(message), origin_time, std::move(connection_hold), std::move(relay_hold),
                    std::move(offline_hold)};
  // Named first: g++ 12 destroys a non-trivial temporary inside co_await twice.
  auto push = outbox.push_waiting(std::move(item), progress, cancel);
  const Outbox::Push pushed = co_await std::move(push);
  switch (pushed) {
    case Outbox::Push::Queued: co_return Result<void, SendError>();
    case Outbox::Push::Closed:
    case Outbox::Push::Cancelled: co_return fail(SendError::Closed);
    case Outbox::Push::Waiting:  // push_waiting answers once its wait is over
    case Outbox::Push::Full: break;
  }
  refuse_slow_consumer(outbox);
  co_return fail(SendError::SlowConsumer);
}

}  // namespace morvi::sessions
