#include "sessions/connection_tasks.hpp"

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "metrics/metrics.hpp"
#include "protocol/unified_frame.hpp"
#include "sessions/frame_dispatch.hpp"
#include "sessions/log_tags.hpp"
#include "sessions/ws_frame.hpp"

namespace morvi::sessions {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr std::chrono::milliseconds kMinSlice{10};
constexpr std::chrono::seconds kCloseWriteLimit{1};
constexpr std::chrono::milliseconds kKeepaliveBase{25'000};
constexpr std::uint64_t kKeepaliveJitterMs = 10'000;

// Writes every byte of `parts`, gathered, counting each accepted write in the clock and in
// `accepted` (so a failed write still tells how far it got). `parts` is consumed.
asio::awaitable<error_code> write_all(ByteStream& stream, std::span<ByteView> parts, PingClock& clock,
                                      std::uint64_t& accepted) {
  std::size_t first = 0;
  for (;;) {
    while (first < parts.size() && parts[first].empty()) ++first;
    if (first == parts.size()) co_return error_code{};
    auto [ec, n] = co_await stream.write_some_gather(std::span<const ByteView>(parts).subspan(first));
    if (ec) co_return ec;
    if (n == 0) co_return asio::error::make_error_code(asio::error::eof);
    clock.bytes_written.fetch_add(n, std::memory_order_acq_rel);
    accepted += n;
    for (std::size_t i = first; i < parts.size() && n > 0; ++i) {
      const std::size_t taken = std::min(n, parts[i].size());
      parts[i] = parts[i].subspan(taken);
      n -= taken;
    }
  }
}

// Completes (true) once the socket has accepted no byte for a whole `budget`, checked at
// slice boundaries. Never completes while writes progress.
asio::awaitable<bool> stall_watch(std::chrono::nanoseconds budget, PingClock& clock) {
  const auto slice = writer_slice(budget);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  StallCheck check(budget, clock.bytes_written.load(std::memory_order_acquire), MonotonicClock::now());
  for (;;) {
    timer.expires_after(slice);
    co_await timer.async_wait(asio::use_awaitable);
    if (check.stalled(clock.bytes_written.load(std::memory_order_acquire), MonotonicClock::now())) co_return true;
  }
}

enum class SendOutcome { Written, Failed, Stalled, Cancelled };

// The messages taken from the queue for one write: the first that was waited for, then what
// was already queued behind it, up to the write buffer's flush threshold and never past a
// Close. Its buffers are kept between batches, so steady writing allocates nothing.
class WriteBatch {
 public:
  static constexpr std::size_t kMaxItems = 64;
  static constexpr std::uint64_t kFlushBytes = 131072;

  void clear() {
    items_.clear();
    frame_ends_.clear();
    bytes_ = 0;
  }
  bool full() const {
    return items_.size() >= kMaxItems || bytes_ >= kFlushBytes || (!items_.empty() && is_close(items_.back().message));
  }
  void add(OutboundItem item) {
    bytes_ += item.message.data.size();
    items_.push_back(std::move(item));
  }
  std::vector<OutboundItem>& items() { return items_; }

  // Every message's frame header and payload, in order, as parts of one gathered write.
  std::span<ByteView> parts() {
    heads_.resize(items_.size());
    parts_.clear();
    frame_ends_.clear();
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const WsMessage& message = items_[i].message;
      const std::size_t head_len = write_server_frame_header(message, heads_[i]);
      const std::size_t body_len = is_close(message) ? close_payload_length(message) : message.data.size();
      parts_.push_back(ByteView(heads_[i].data(), head_len));
      parts_.push_back(ByteView(message.data.data(), body_len));
      end += head_len + body_len;
      frame_ends_.push_back(end);
    }
    return parts_;
  }
  // How many messages lie wholly within the first `accepted` bytes of the write.
  std::size_t messages_within(std::uint64_t accepted) const {
    std::size_t n = 0;
    while (n < frame_ends_.size() && frame_ends_[n] <= accepted) ++n;
    return n;
  }

 private:
  std::vector<OutboundItem> items_;
  std::vector<std::array<std::uint8_t, kMaxFrameHeaderSize>> heads_;
  std::vector<ByteView> parts_;
  std::vector<std::uint64_t> frame_ends_;
  std::uint64_t bytes_ = 0;
};

asio::awaitable<SendOutcome> guarded_send(ByteStream& stream, std::span<ByteView> parts, std::chrono::nanoseconds budget,
                                          const CancellationToken& cancel, PingClock& clock, std::uint64_t& accepted) {
  auto write = write_all(stream, parts, clock, accepted);
  auto watch = stall_watch(budget, clock);
  auto cancelled = cancel.wait();
  auto result = co_await (std::move(write) || std::move(watch) || std::move(cancelled));
  if (cancel.is_cancelled()) co_return SendOutcome::Cancelled;
  if (result.index() == 0) {
    const error_code ec = std::get<0>(result);
    if (!ec) co_return SendOutcome::Written;
    MORVI_LOG_DEBUG(log_target::kSignaling, "WebSocket send error: {}", ec.message());
    co_return SendOutcome::Failed;
  }
  if (result.index() == 1) {
    metrics::record_rejection("writer_stall");
    MORVI_LOG_DEBUG(log_target::kSignaling, "Peer stopped reading; closing the connection");
    co_return SendOutcome::Stalled;
  }
  co_return SendOutcome::Cancelled;
}

bool salvageable(const WsMessage& message) {
  return message.kind == WsMessageKind::Binary && !message.data.empty() &&
         (message.data[0] == protocol::kFrameRelay || message.data[0] == protocol::kFrameControl);
}

}  // namespace

bool StallCheck::stalled(std::uint64_t bytes_written, MonotonicInstant now) {
  if (bytes_written != last_count_) {
    last_count_ = bytes_written;
    last_progress_ = now;
    return false;
  }
  return now - last_progress_ >= budget_;
}

std::chrono::nanoseconds writer_slice(std::chrono::nanoseconds budget) {
  return std::max<std::chrono::nanoseconds>(budget / 4, kMinSlice);
}

bool is_keepalive_ping(const WsMessage& message) {
  if (message.kind != WsMessageKind::Binary || message.data.empty() || message.data[0] != protocol::kFrameKeepalive) {
    return false;
  }
  auto frame = protocol::UnifiedFrame::decode_binary(message.data);
  if (!frame) return false;
  const auto* keepalive = std::get_if<protocol::KeepaliveMessage>(&frame->body);
  return keepalive != nullptr && std::holds_alternative<protocol::keepalive::Ping>(*keepalive);
}

asio::awaitable<WriterOutcome> run_writer(std::shared_ptr<ByteStream> sink, OutboundReceiver receiver,
                                          std::chrono::nanoseconds budget, CancellationToken cancel,
                                          std::shared_ptr<BufferTracker> tracker,
                                          std::shared_ptr<PingClock> ping_clock) {
  std::vector<OutboundItem> unsent;
  bool close_written = false;
  WriteBatch batch;
  for (;;) {
    auto next = co_await receiver.pop(&cancel);
    if (!next) break;  // cancelled, or the queue closed
    // A backlog goes out in one write: one message per write would let a busy connection's
    // queue (acknowledgements above all) grow faster than its writer drains it.
    batch.clear();
    batch.add(std::move(next.value()));
    while (!batch.full()) {
      auto more = receiver.try_pop();
      if (!more) break;
      batch.add(std::move(more.value()));
    }
    bool ping = false;
    for (const OutboundItem& item : batch.items()) {
      tracker->message_written(write_buffer_cost(item.message));
      ping = ping || is_keepalive_ping(item.message);
    }
    std::uint64_t accepted = 0;
    const SendOutcome outcome = co_await guarded_send(*sink, batch.parts(), budget, cancel, *ping_clock, accepted);
    if (outcome == SendOutcome::Written) {
      if (ping) ping_clock->record_ping_written(std::chrono::steady_clock::now());
      close_written = is_close(batch.items().back().message);
      batch.clear();  // the written items give their holds back
      if (close_written) break;
      continue;
    }
    // What the socket took whole counts as written; of the rest, the relay packets and
    // control messages are kept, in order, for the salvage.
    auto& items = batch.items();
    for (std::size_t i = batch.messages_within(accepted); i < items.size(); ++i) {
      if (salvageable(items[i].message)) unsent.push_back(std::move(items[i]));
    }
    break;
  }

  cancel.cancel();
  if (!close_written) {
    // A Close without status code, given at most a second; its outcome does not matter.
    static constexpr std::array<std::uint8_t, 2> kClose = {0x88, 0x00};
    asio::steady_timer timer(co_await asio::this_coro::executor, kCloseWriteLimit);
    std::array<ByteView, 1> close_frame{ByteView(kClose)};
    std::uint64_t accepted = 0;
    auto write = write_all(*sink, close_frame, *ping_clock, accepted);
    auto limit = timer.async_wait(asio::use_awaitable);
    co_await (std::move(write) || std::move(limit));
  }
  WriterOutcome outcome{std::move(receiver), std::move(unsent)};
  co_return outcome;
}

std::chrono::milliseconds keepalive_interval(std::optional<std::chrono::milliseconds> fixed) {
  if (fixed) return *fixed;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return keepalive_interval_for(static_cast<double>(rng() >> 11) * 0x1.0p-53);
}

std::chrono::milliseconds keepalive_interval_for(double u) {
  const auto jitter = static_cast<std::int64_t>(std::llround(u * static_cast<double>(kKeepaliveJitterMs)));
  return kKeepaliveBase + std::chrono::milliseconds(jitter);
}

KeepaliveStep keepalive_step(const PingClock& clock, std::optional<MonotonicInstant> ping_sent_at,
                             MonotonicInstant now, std::chrono::nanoseconds answer_limit) {
  if (!ping_sent_at) return KeepaliveStep::QueuePing;
  const auto written = clock.last_ping_written();
  // Compared in the clock's whole milliseconds: a Ping written within the millisecond it
  // was queued would otherwise look older than itself and never time out.
  if (!written || *written < clock.base + clock.ms_since_base(*ping_sent_at)) {
    return KeepaliveStep::Wait;  // this Ping is not on the wire yet
  }
  return now - *written > answer_limit ? KeepaliveStep::TimedOut : KeepaliveStep::Wait;
}

asio::awaitable<void> run_keepalive(std::chrono::nanoseconds answer_limit,
                                    std::optional<std::chrono::milliseconds> interval, CancellationToken cancel,
                                    std::shared_ptr<SessionTables> tables, std::shared_ptr<PingClock> ping_clock,
                                    ClientId client_id) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(keepalive_interval(interval));
    auto tick = timer.async_wait(asio::use_awaitable);
    auto cancelled = cancel.wait();
    co_await (std::move(tick) || std::move(cancelled));
    if (cancel.is_cancelled()) break;
    const auto now = MonotonicClock::now();

    struct Look {
      std::optional<MonotonicInstant> ping_sent_at;
      OutboundSender outbound;
    };
    auto look = tables->clients.with_shared(
        client_id, [](const ClientHandle& h) { return Look{h.ping_sent_at, h.outbound}; });
    if (!look) break;

    const KeepaliveStep step = keepalive_step(*ping_clock, look->ping_sent_at, now, answer_limit);
    if (step == KeepaliveStep::QueuePing) {
      const protocol::UnifiedFrame ping{protocol::KeepaliveMessage{protocol::keepalive::Ping{unix_now_secs()}}};
      auto queued = try_send_frame(look->outbound, ping.encode());
      if (queued) {
        tables->clients.with(client_id, [&](ClientHandle& h) { h.ping_sent_at = now; });
        continue;
      }
      if (queued.error() == SendError::Overloaded) continue;
      MORVI_LOG_DEBUG(log_target::kSignaling, "Keepalive ping could not be queued; closing the connection");
      look->outbound.cancel.cancel();
      break;
    }
    if (step == KeepaliveStep::TimedOut) {
      MORVI_LOG_DEBUG(log_target::kSignaling, "Keepalive timeout, disconnecting peer");
      look->outbound.cancel.cancel();
      break;
    }
  }
  MORVI_LOG_TRACE(log_target::kSignaling, "Keepalive task ended for client {}", log_tag_id(client_id));
}

}  // namespace morvi::sessions
