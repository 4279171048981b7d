#include "sessions/connection_engine.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "metrics/metrics.hpp"
#include "protocol/unified_frame.hpp"
#include "sessions/frame_dispatch.hpp"
#include "sessions/keepalive.hpp"
#include "sessions/log_tags.hpp"
#include "sessions/outbound_queue.hpp"
#include "sessions/signaling_parse.hpp"

namespace morvi::sessions {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTarget = log_target::kSignaling;
constexpr std::size_t kMaxSignalingText = 16384;
constexpr std::size_t kMaxSignalingFrame = 16385;
constexpr std::chrono::seconds kMaxTick{5};
constexpr std::chrono::milliseconds kClosingWriterWait{500};
constexpr std::chrono::seconds kSalvageWriterWait{2};
// What one turn of the loop reads or writes for one connection before the others get theirs.
constexpr std::size_t kMaxReadPerTurn = 262144;
constexpr std::size_t kMaxWritePerTurn = 262144;
// A connection moves to its partner's loop after relaying this many packets in a row to it,
// at most once per cooldown (a client with several partners does not bounce between loops).
constexpr std::uint32_t kMoveAfterPackets = 32;
constexpr std::chrono::seconds kMoveCooldown{5};

std::chrono::nanoseconds tick_for(const config::ServerConfig& config) {
  return std::min<std::chrono::nanoseconds>({std::chrono::seconds(config.connection_timeout_secs),
                                             std::chrono::seconds(config.identification_timeout_secs), kMaxTick});
}

// Bytes charged to the inbound limiter for a message: its payload (Close: the reason) plus 256.
std::uint64_t rate_charge(protocol::WsMessageKind kind, std::size_t size) {
  constexpr std::uint64_t kOverhead = 256;
  if (kind == protocol::WsMessageKind::Close) return (size >= 2 ? size - 2 : 0) + kOverhead;
  return size + kOverhead;
}

boost::asio::io_context::executor_type loop_executor(const asio::any_io_executor& executor) {
  return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context)).get_executor();
}

// The descriptor, no longer Asio's; -1 when the socket cannot give it up (it stays open
// until the engine closes it).
int release_descriptor(tcp::socket& socket) {
  error_code ec;
  const int fd = socket.release(ec);
  return ec ? -1 : fd;
}

}  // namespace

std::shared_ptr<ConnectionEngine> ConnectionEngine::create(EstablishedConnection connection) {
  auto engine = std::make_shared<ConnectionEngine>(std::move(connection));
  engine->outbox_->set_consumer(engine);
  return engine;
}

ConnectionEngine::ConnectionEngine(EstablishedConnection c)
    : ctx_(std::move(c.context)),
      id_(c.client_id),
      tag_(log_tag_id(c.client_id)),
      executor_(loop_executor(c.socket.get_executor())),
      fd_(release_descriptor(c.socket)),
      transport_(std::move(c.transport)),
      outbox_(std::move(c.outbox)),
      cancel_(std::move(c.cancel)),
      tracker_(std::move(c.tracker)),
      admission_(std::move(c.admission)),
      loop_(&net::EventLoop::of(executor_)),
      writer_(*outbox_, *transport_, ping_clock_, *tracker_),
      limiter_(ctx_->config->rate_limit_bps, ctx_->config->max_message_bytes),
      inbound_(ctx_->config->max_message_bytes, ctx_->config->max_message_bytes),
      carry_(std::move(c.early_bytes)),
      start_(MonotonicClock::now()),
      tick_(tick_for(*ctx_->config)),
      watchdog_(std::in_place, executor_),
      pause_(std::in_place, executor_) {}

ConnectionEngine::~ConnectionEngine() {
  // Dropped without its close path (the loop shut down around it): still cancel, tear the
  // connection out of the tables and, on a running loop, salvage an identified client's
  // unsent frames.
  if (torn_down_) return;
  cancel_.cancel();
  const std::optional<IdentityKey> identity =
      ctx_->tables->clients.with_shared(id_, [](const ClientHandle& h) { return h.identity; }).value_or(std::nullopt);
  if (ctx_->handlers.teardown) {
    ctx_->handlers.teardown(id_);
  } else if (ctx_->tables->clients.remove(id_)) {
    metrics::connections_total().dec();
    metrics::connections_closed_total().inc();
  }
  if (identity && ctx_->handlers.salvage && executor_.running_in_this_thread()) {
    asio::co_spawn(executor_, ctx_->handlers.salvage(*identity, {}, OutboundReceiver(outbox_)),
                   asio::detached);
  }
  if (fd_ >= 0) {
    loop().unwatch(fd_);
    ::close(fd_);
  }
}

void ConnectionEngine::report_panic(std::exception_ptr panic) {
  if (ctx_->report_panic) ctx_->report_panic(panic);
}

void ConnectionEngine::begin() {
  self_ = shared_from_this();
  outbox_->set_home(&loop());
  std::weak_ptr<ConnectionEngine> weak = weak_from_this();
  cancel_registration_ = cancel_.on_cancel([weak] {
    if (auto engine = weak.lock()) engine->outbox_ready();
  });
  const auto now = MonotonicClock::now();
  next_tick_ = now + tick_;
  next_keepalive_ = now + keepalive_interval(ctx_->timings.keepalive_interval);
  arm_watchdog();
  MORVI_LOG_TRACE(kTarget, "Client {} connected", tag_);
  carry_pending_ = !carry_.empty();
  if (!loop().watch(fd_, weak, false, false)) {
    MORVI_LOG_DEBUG(kTarget, "WebSocket error: the socket cannot be watched");
    end_read(false);
    return;
  }
  guarded([this] { pump_reads(); });
  // Frames queued before the engine was the outbox's consumer.
  outbox_ready();
}

// ---- scheduling ----------------------------------------------------------------------------

void ConnectionEngine::outbox_ready() {
  if (scheduled_.exchange(true, std::memory_order_acq_rel)) return;
  loop_.load(std::memory_order_acquire)->schedule(shared_from_this());
}

void ConnectionEngine::run_on_loop(net::EventLoop& caller) {
  // A request that reached the loop this connection has left: its new loop serves it.
  if (&caller != loop_.load(std::memory_order_acquire)) return;
  guarded([this] {
    // Moving: the new loop flushes on arrival; nothing here may touch the connection.
    if (moving_) return;
    if (!serve_flush_request()) return;
    if (resume_reads_) {
      resume_reads_ = false;
      if (read_state_ == ReadState::Reading) pump_reads();
    }
  });
}

void ConnectionEngine::run_cancellation() {
  // A cancellation abandons a write waiting for the socket at once.
  if (!writer_.ended()) end_writer();
  if (read_state_ == ReadState::Reading || read_state_ == ReadState::Waiting) {
    MORVI_LOG_DEBUG(kTarget, "Connection {} closed by server", tag_);
    end_read(false);
  } else if (read_state_ == ReadState::Paused) {
    end_read(false);
  }
  // A running handler finishes first; handler_done sees the cancellation.
}

void ConnectionEngine::socket_ready(bool readable, bool writable) {
  guarded([&] {
    if (!(readable || writable)) return;
    if (writer_blocked_) {
      writer_blocked_ = false;
      flush();
    }
    if (read_state_ == ReadState::Waiting) {
      read_state_ = ReadState::Reading;
      pump_reads();
    }
    update_interest();
  });
}

void ConnectionEngine::loop_ended() { self_.reset(); }

void ConnectionEngine::update_interest() {
  if (moving_ || (close_started_ && writer_.ended())) return;
  bool reading = false;
  bool writing = false;
  auto want = [&](net::Readiness r) { (r == net::Readiness::Readable ? reading : writing) = true; };
  if (read_state_ == ReadState::Waiting) want(transport_->read_wants());
  if (writer_blocked_) want(transport_->write_wants());
  if (!loop().watch(fd_, weak_from_this(), reading, writing)) {
    MORVI_LOG_DEBUG(kTarget, "WebSocket error: the socket cannot be watched");
    end_writer();
    end_read(false);
  }
}

// ---- read loop -----------------------------------------------------------------------------

void ConnectionEngine::pump_reads() {
  pump_reads_batch();
  // The relay counters move once per batch of reads, not once per packet.
  metrics::publish_relayed();
  if (move_to_ != nullptr && read_state_ == ReadState::Waiting && !close_started_) migrate_to(*move_to_);
}

void ConnectionEngine::note_partner(const RelayNow& relayed) {
  // A connection that relays only to one partner on another loop moves to that loop, so the
  // pair's packets stop crossing threads. Of the two, the one whose outbox ranks lower moves:
  // both sides decide alike, and never both.
  if (relayed.receiver_home == nullptr || relayed.receiver_home == &loop() ||
      relayed.receiver_rank < reinterpret_cast<std::uintptr_t>(outbox_.get())) {
    partner_streak_ = 0;
    return;
  }
  if (relayed.receiver_rank != partner_rank_) {
    partner_rank_ = relayed.receiver_rank;
    partner_streak_ = 0;
  }
  if (++partner_streak_ < kMoveAfterPackets) return;
  if (MonotonicClock::now() - last_move_ < kMoveCooldown) return;
  move_to_ = static_cast<const net::EventLoop*>(relayed.receiver_home);
}

void ConnectionEngine::migrate_to(const net::EventLoop& target) {
  move_to_ = nullptr;
  partner_streak_ = 0;
  if (&target == &loop() || writer_blocked_) return;
  // Off this loop's readiness and timers; the timers' cancelled handlers run before the hand
  // over below (the loop runs its handlers in order), while this loop still owns everything.
  moving_ = true;
  loop().unwatch(fd_);
  watchdog_armed_ = false;
  watchdog_->cancel();
  pause_->cancel();
  auto self = shared_from_this();
  asio::post(executor_, [self, destination = const_cast<net::EventLoop*>(&target)] {
    self->loop_.store(destination, std::memory_order_release);
    asio::post(destination->context(), [self] { self->arrive(); });
  });
}

void ConnectionEngine::arrive() {
  executor_ = loop().context().get_executor();
  watchdog_.emplace(executor_);
  pause_.emplace(executor_);
  outbox_->set_home(&loop());
  last_move_ = MonotonicClock::now();
  moving_ = false;
  guarded([this] {
    arm_watchdog();
    // What arrived or was queued meanwhile: the flush request, the socket, the queue.
    if (!serve_flush_request()) return;
    if (read_state_ == ReadState::Waiting) read_state_ = ReadState::Reading;
    pump_reads();
    update_interest();
  });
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
    pending_charge_ = rate_charge(message.kind, message.data.size());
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
    case protocol::WsMessageKind::Ping: (void)try_send_frame(*outbox_, websocket::ws_pong(message.data)); return Step::Continue;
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
        (void)try_send_frame(h.outbound, websocket::ws_close());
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
  touch_activity();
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
  read_state_ = ReadState::Reading;
  const bool closing =
      ctx_->tables->clients.with_shared(id_, [](const ClientHandle& h) { return h.closing; }).value_or(false);
  if (closing) {
    end_read(true);
    return;
  }
  if (cancel_.is_cancelled()) {
    MORVI_LOG_DEBUG(kTarget, "Connection {} closed by server", tag_);
    end_read(false);
    return;
  }
  if (apply_rate_charge() == Step::Stop) return;
  carry_pending_ = carry_pending_ || !carry_.empty();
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

void ConnectionEngine::wait_readable() {
  read_state_ = ReadState::Waiting;
  update_interest();
}

// ---- writer --------------------------------------------------------------------------------

bool ConnectionEngine::serve_flush_request() {
  scheduled_.store(false, std::memory_order_release);
  outbox_->begin_flush();
  if (cancel_.is_cancelled()) {
    run_cancellation();
    return false;
  }
  flush();
  return true;
}

void ConnectionEngine::flush() {
  if (writer_.ended() || writer_blocked_) return;
  ConnectionWriter::State state;
  const std::uint64_t written_before = ping_clock_.bytes_written.load(std::memory_order_relaxed);
  try {
    state = writer_.flush(kMaxWritePerTurn);
  } catch (...) {
    writer_panicked_ = true;
    end_writer();
    throw;
  }
  if (ping_clock_.bytes_written.load(std::memory_order_relaxed) != written_before) note_activity();
  switch (state) {
    case ConnectionWriter::State::Idle:
      stall_.reset();
      next_stall_check_.reset();
      return;  // the caller brings the interest up to date
    case ConnectionWriter::State::More:
      stall_.reset();
      next_stall_check_.reset();
      outbox_ready();  // the rest at the loop's next pass
      return;
    case ConnectionWriter::State::Blocked:
      writer_blocked_ = true;
      if (!stall_) {
        const auto now = MonotonicClock::now();
        stall_.emplace(ctx_->timings.writer_timeout, ping_clock_.bytes_written.load(std::memory_order_acquire), now);
        next_stall_check_ = now + writer_slice(ctx_->timings.writer_timeout);
        arm_watchdog();
      }
      update_interest();
      return;
    case ConnectionWriter::State::Ended: end_writer(); return;
  }
}

void ConnectionEngine::end_writer() {
  writer_.end();
  if (writer_blocked_) {
    writer_blocked_ = false;
    update_interest();
  }
  stall_.reset();
  next_stall_check_.reset();
  // The writer's end ends the connection: the read loop and the keepalive stop on it.
  cancel_.cancel();
  writer_done_.cancel();
}

// ---- close path ----------------------------------------------------------------------------

void ConnectionEngine::end_read(bool closing_exit) {
  if (close_started_) return;
  close_started_ = true;
  read_state_ = ReadState::Ended;
  update_interest();
  pause_->cancel();
  watchdog_->cancel();
  auto self = shared_from_this();
  asio::co_spawn(executor_, close_path(closing_exit), [self](std::exception_ptr panic) {
    if (panic) self->report_panic(panic);
    self->finish();
  });
}

asio::awaitable<void> ConnectionEngine::close_path(bool closing_exit) {
  auto self = shared_from_this();
  const SessionContext& ctx = *ctx_;
  const std::optional<IdentityKey> identity =
      ctx.tables->clients.with_shared(id_, [](const ClientHandle& h) { return h.identity; }).value_or(std::nullopt);
  if (!closing_exit) cancel_.cancel();
  torn_down_ = true;
  if (ctx.handlers.teardown) {
    ctx.handlers.teardown(id_);
  } else {
    ctx.tables->clients.remove(id_);
    metrics::connections_total().dec();
    metrics::connections_closed_total().inc();
  }
  asio::steady_timer wait_timer(executor_);
  if (closing_exit) {
    // The writer may still send what was queued before `closing` (an error, a Close).
    if (!writer_.ended()) {
      wait_timer.expires_after(kClosingWriterWait);
      auto done = writer_done_.wait();
      auto limit = wait_timer.async_wait(asio::use_awaitable);
      co_await (std::move(done) || std::move(limit));
    }
    cancel_.cancel();
  }
  stop_keepalive();
  if (identity) {
    if (!writer_done_.is_cancelled()) {
      wait_timer.expires_after(kSalvageWriterWait);
      auto done = writer_done_.wait();
      auto limit = wait_timer.async_wait(asio::use_awaitable);
      co_await (std::move(done) || std::move(limit));
    }
    if (writer_done_.is_cancelled() && !writer_panicked_ && ctx.handlers.salvage) {
      auto salvage = ctx.handlers.salvage(*identity, {}, OutboundReceiver(outbox_));
      co_await std::move(salvage);
    }
  }
  MORVI_LOG_TRACE(kTarget, "Client {} disconnected", tag_);
}

void ConnectionEngine::finish() {
  writer_.end();  // its Close frame, while the descriptor is still this connection's
  finished_ = true;
  loop().unwatch(fd_);
  cancel_.cancel();
  cancel_registration_.reset();
  watchdog_->cancel();
  pause_->cancel();
  transport_->shutdown_write();
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
  // Nothing is sent any more: what late senders queue is dropped with its holds.
  outbox_->close();
  (void)outbox_->drain();
  self_.reset();
}

}  // namespace morvi::sessions
