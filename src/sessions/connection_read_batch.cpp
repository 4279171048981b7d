#include "sessions/connection_engine.hpp"

#include <boost/asio/co_spawn.hpp>

#include "base/log.hpp"
#include "metrics/metrics.hpp"
#include "protocol/unified_frame.hpp"
#include "sessions/frame_dispatch.hpp"
#include "sessions/outbound_queue.hpp"
#include "sessions/signaling_parse.hpp"

// The read batch: what the connection reads in one turn of its loop, message by message, and
// the handler, rate-limiter pause or close that ends a batch early.
namespace morvi::sessions {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxSignalingText = 16384;
constexpr std::size_t kMaxSignalingFrame = 16385;
// What one turn of the loop reads for one connection before the others get theirs.
constexpr std::size_t kMaxReadPerTurn = 262144;

}  // namespace

void ConnectionEngine::pump_reads() {
  pump_reads_batch();
  // The relay counters move once per batch of reads, not once per packet.
  metrics::publish_relayed();
  if (move_to_ != nullptr && read_state_ == ReadState::Waiting && !close_started_) migrate_to(*move_to_);
}

void ConnectionEngine::pump_reads_batch() {
  std::size_t budget = kMaxReadPerTurn;
  while (read_state_ == ReadState::Reading) {
    if (carry_pending_) {
      // Whole messages deferred by a pause or a handler come first.
      std::size_t used = 0;
      const Step step = take_messages(carry_, used);
      carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(used));
      touch_activity();
      if (step == Step::Stop) return;
      carry_pending_ = false;
      continue;
    }
    if (budget == 0) {
      // Fair to the loop's other connections: go on at its next pass.
      resume_reads_ = true;
      outbox_ready();
      return;
    }
    const std::span<std::uint8_t> buffer = loop().receive_buffer();
    const std::size_t kept = carry_.size();  // the first bytes of a frame header, if any
    std::copy(carry_.begin(), carry_.end(), buffer.begin());
    const net::IoResult r = transport_->read(buffer.subspan(kept));
    if (r.status == net::IoStatus::WouldBlock) {
      wait_readable();
      return;
    }
    if (r.status == net::IoStatus::Ended) {
      MORVI_LOG_DEBUG(kTarget, "WebSocket stream ended");
      end_read(false);
      return;
    }
    if (r.status == net::IoStatus::Failed) {
      MORVI_LOG_DEBUG(kTarget, "WebSocket error: {}", r.error.message());
      end_read(false);
      return;
    }
    note_activity();
    tracker_->add_read(r.bytes);
    budget -= std::min(budget, r.bytes);
    // A read that did not fill the buffer took what the socket had: the loop reports the
    // socket again when more arrives, so no read is spent just to hear "nothing more".
    const bool drained = r.bytes < buffer.size() - kept && !transport_->has_buffered_input();
    const std::size_t total = kept + r.bytes;
    std::size_t used = 0;
    const Step step = take_messages(buffer.first(total), used);
    touch_activity();
    carry_.assign(buffer.begin() + static_cast<std::ptrdiff_t>(used), buffer.begin() + static_cast<std::ptrdiff_t>(total));
    if (step == Step::Stop) {
      carry_pending_ = !carry_.empty();
      return;
    }
    if (drained) {
      wait_readable();
      return;
    }
  }
}

ConnectionEngine::Step ConnectionEngine::take_messages(std::span<std::uint8_t> bytes, std::size_t& used) {
  for (;;) {
    // A cancelled connection handles nothing more of what it has read: no packet of it is
    // forwarded once it can no longer be acknowledged. It writes nothing more either: what is
    // queued stays for the salvage.
    if (cancel_.is_cancelled()) {
      run_cancellation();
      return Step::Stop;
    }
    // Each message's replies go into the connection's own outbox: before it fills up, the
    // writer sends what stands there.
    if (outbox_->queued_frames() >= kReplyFlushAt && make_reply_room() == Step::Stop) return Step::Stop;
    std::size_t consumed = 0;
    auto next = inbound_.next_from(bytes.subspan(used), consumed);
    used += consumed;
    if (!next) {
      if (next.error().kind == websocket::WsReadError::Kind::TooLarge) {
        metrics::record_rejection("oversized_frame");
        MORVI_LOG_DEBUG(kTarget, "Closing {}: message exceeds max_message_bytes", tag_);
      } else {
        MORVI_LOG_DEBUG(kTarget, "WebSocket error: {}", next.error().text);
      }
      end_read(false);
      return Step::Stop;
    }
    if (!*next) return Step::Continue;
    const MessageView message{(*next)->kind, (*next)->data};
    if (message.kind == protocol::WsMessageKind::Text || message.kind == protocol::WsMessageKind::Binary) {
      tracker_->message_read(message.data.size());
    }
    pending_charge_ = inbound_rate_charge(message.kind, message.data.size());
    if (handle_message(message) == Step::Stop) return Step::Stop;
    if (apply_rate_charge() == Step::Stop) return Step::Stop;
  }
}

void ConnectionEngine::touch_activity() {
  if (!touched_) return;
  touched_ = false;
  const auto now = MonotonicClock::now();
  ctx_->tables->clients.with(id_, [now](ClientHandle& h) { h.last_activity = now; });
}

ConnectionEngine::Step ConnectionEngine::handle_message(const MessageView& message) {
  switch (message.kind) {
    case protocol::WsMessageKind::Text: {
      if (message.data.size() > kMaxSignalingText) {
        metrics::record_rejection("oversized_frame");
        MORVI_LOG_DEBUG(kTarget, "Closing {}: signaling message exceeds {} bytes", tag_, kMaxSignalingText);
        end_read(false);
        return Step::Stop;
      }
      touched_ = true;
      auto parsed = protocol::UnifiedFrame::decode(protocol::WsMessage{protocol::WsMessageKind::Text, Bytes(message.data.begin(), message.data.end())});
      if (!parsed) {
        MORVI_LOG_DEBUG(kTarget, "Failed to parse signaling message ({})", json_error_class(parsed.error()));
        return Step::Continue;
      }
      MORVI_LOG_TRACE(kTarget, "Received signaling message from client={}", tag_);
      run_handler(std::move(*parsed), true);
      return Step::Stop;
    }
    case protocol::WsMessageKind::Binary: return handle_binary(message);
    case protocol::WsMessageKind::Ping:
      (void)try_send_own_frame(*outbox_, websocket::ws_pong(message.data));
      return Step::Continue;
    case protocol::WsMessageKind::Close:
      MORVI_LOG_TRACE(kTarget, "Client {} closed connection", tag_);
      end_read(false);
      return Step::Stop;
    case protocol::WsMessageKind::Pong:
    case protocol::WsMessageKind::RawFrame: return Step::Continue;
  }
  return Step::Continue;
}

ConnectionEngine::Step ConnectionEngine::handle_binary(const MessageView& message) {
  const ByteView data(message.data.data(), message.data.size());
  if (!data.empty() && data[0] == protocol::kFrameSignaling && data.size() > kMaxSignalingFrame) {
    metrics::record_rejection("oversized_frame");
    MORVI_LOG_DEBUG(kTarget, "Closing {}: signaling frame exceeds {} bytes", tag_, kMaxSignalingText);
    end_read(false);
    return Step::Stop;
  }
  touched_ = true;
  if (data.empty()) {
    MORVI_LOG_DEBUG(kTarget, "Received empty binary frame");
    return Step::Continue;
  }
  MORVI_LOG_TRACE(kTarget, "Received binary frame from {}: type=0x{:02x}", tag_, data[0]);
  // The relay's own path serves a well-formed packet of a live circuit without waiting.
  if (data[0] == protocol::kFrameRelay && ctx_->handlers.relay_now) {
    const RelayNow relayed = ctx_->handlers.relay_now(id_, data, *outbox_);
    if (relayed.served) {
      note_partner(relayed);
      return Step::Continue;
    }
  }
  auto frame = protocol::UnifiedFrame::decode_binary(data);
  if (!frame) {
    if (frame.error().kind() == protocol::FrameDecodeError::Kind::UnknownFrameType) {
      metrics::record_rejection("unknown_frame");
      MORVI_LOG_DEBUG(kTarget, "Unknown frame type; closing");
      ctx_->tables->clients.with(id_, [](ClientHandle& h) {
        h.closing = true;
        (void)try_send_own_frame(*h.outbound.outbox, websocket::ws_close());
      });
      end_read(true);
      return Step::Stop;
    }
    MORVI_LOG_DEBUG(kTarget, "Failed to decode frame: {}", frame.error().text());
    return Step::Continue;
  }
  if (auto* keepalive = std::get_if<protocol::KeepaliveMessage>(&frame->body)) {
    auto served = serve_keepalive(*ctx_, id_, *keepalive);
    if (!served) MORVI_LOG_DEBUG(kTarget, "Frame handling error: {}", served.error().message());
    return Step::Continue;
  }
  run_handler(std::move(*frame), false);
  return Step::Stop;
}

void ConnectionEngine::run_handler(protocol::UnifiedFrame frame, bool from_text) {
  read_state_ = ReadState::InHandler;
  // The message's activity, and the mark that keeps the sweep from judging the client's
  // idleness while nothing it sends is read.
  const bool touched = std::exchange(touched_, false);
  const auto now = MonotonicClock::now();
  ctx_->tables->clients.with(id_, [&](ClientHandle& h) {
    if (touched) h.last_activity = now;
    h.in_handler = true;
  });
  update_interest();
  auto self = shared_from_this();
  auto task = [](std::shared_ptr<ConnectionEngine> engine, protocol::UnifiedFrame frame,
                 bool text) -> asio::awaitable<void> {
    // A Text message is signaling by definition; its errors read as the signaling handler's.
    // Named first: g++ 12 destroys a non-trivial temporary inside co_await twice.
    auto dispatch = dispatch_frame(*engine->ctx_, engine->id_, std::move(frame));
    auto handled = co_await std::move(dispatch);
    if (!handled) {
      if (text) {
        MORVI_LOG_DEBUG(kTarget, "Signaling error: {}", handled.error().message());
      } else {
        MORVI_LOG_DEBUG(kTarget, "Frame handling error: {}", handled.error().message());
      }
    }
  };
  asio::co_spawn(executor_, task(self, std::move(frame), from_text), [self](std::exception_ptr panic) {
    self->guarded([&] {
      if (panic) {
        self->report_panic(panic);
        self->read_state_ = ReadState::Reading;
        self->end_read(false);
        return;
      }
      self->handler_done();
    });
  });
}

void ConnectionEngine::handler_done() {
  // Before the next message, in this order: the closing flag, the message's charge, the
  // limits, the cancellation.
  read_state_ = ReadState::Reading;
  const bool closing = ctx_->tables->clients
                           .with(id_,
                                 [](ClientHandle& h) {
                                   h.in_handler = false;
                                   return h.closing;
                                 })
                           .value_or(false);
  if (closing) {
    end_read(true);
    return;
  }
  if (apply_rate_charge() == Step::Stop) {
    // The pause ends early on cancellation, which may have come while the handler ran.
    if (cancel_.is_cancelled()) end_read(false);
    return;
  }
  // The watchdog leaves a running handler alone: a client that keeps its handlers busy meets
  // its identification limit here. Its idleness is judged only once what it sent while the
  // handler ran has been read (the watchdog's next tick): time in which the relay read
  // nothing of it, such as a long offline delivery, is not the client's idleness.
  if (tick_limits_exceeded(MonotonicClock::now(), Limits::IdentificationOnly)) {
    end_read(false);
    return;
  }
  if (cancel_.is_cancelled()) {
    MORVI_LOG_DEBUG(kTarget, "Connection {} closed by server", tag_);
    end_read(false);
    return;
  }
  carry_pending_ = carry_pending_ || !carry_.empty();
  // Still watched and no input came: nothing to read yet; the loop reports what comes.
  const bool quiet = read_watched_ && !input_while_busy_ && !carry_pending_ && !transport_->has_buffered_input();
  input_while_busy_ = false;
  if (quiet) {
    wait_readable();
    return;
  }
  pump_reads();
}

ConnectionEngine::Step ConnectionEngine::apply_rate_charge() {
  if (pending_charge_ == 0 || read_state_ != ReadState::Reading) return Step::Continue;
  const auto delay = limiter_.delay_for(std::exchange(pending_charge_, 0));
  if (delay.count() <= 0) return Step::Continue;
  metrics::record_rejection("rate_limit");
  MORVI_LOG_TRACE(kTarget, "Throttling {} for {}ms", tag_,
                  std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
  read_state_ = ReadState::Paused;
  update_interest();
  if (!pause_) pause_ = std::make_unique<Timer>(executor_);
  pause_->expires_after(delay);
  pause_->async_wait([self = shared_from_this()](error_code ec) {
    if (ec) return;  // cancelled: as for the watchdog
    self->guarded([&] {
      if (self->moving_ || self->read_state_ != ReadState::Paused) return;
      self->read_state_ = ReadState::Reading;
      self->pump_reads();
    });
  });
  return Step::Stop;
}

ConnectionEngine::Step ConnectionEngine::make_reply_room() {
  flush();
  // The write may have ended the connection: a failed write cancels it, a refused watch ends
  // its read loop, whose end nothing may turn back into a wait.
  if (read_state_ != ReadState::Reading) return Step::Stop;
  if (cancel_.is_cancelled()) {
    run_cancellation();
    return Step::Stop;
  }
  // Frames other connections queued stop below kReadStopAbove: only the connection's own
  // replies, which it no longer takes from the socket, can stop its reading.
  if (outbox_->queued_frames() <= kReadStopAbove) return Step::Continue;
  // Reading stops until the writer has made room; a client that has stopped reading
  // altogether is ended by the writer's stall check.
  read_state_ = ReadState::Backlogged;
  update_interest();
  return Step::Stop;
}

void ConnectionEngine::resume_backlogged() {
  if (read_state_ != ReadState::Backlogged || outbox_->queued_frames() > kReadResumeAt) return;
  read_state_ = ReadState::Reading;
  pump_reads();
}

void ConnectionEngine::wait_readable() {
  read_state_ = ReadState::Waiting;
  update_interest();
}

}  // namespace morvi::sessions
