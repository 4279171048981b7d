#include "sessions/connection_engine.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "metrics/metrics.hpp"
#include "net/lingering_close.hpp"
#include "sessions/frames_on_the_way.hpp"
#include "sessions/keepalive.hpp"
#include "sessions/log_tags.hpp"

namespace morvi::sessions {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::chrono::seconds kMaxTick{5};
constexpr std::chrono::milliseconds kClosingWriterWait{500};
constexpr std::chrono::seconds kSalvageWriterWait{2};
// What one turn of the loop writes for one connection before the others get theirs.
constexpr std::size_t kMaxWritePerTurn = 262144;

std::chrono::nanoseconds tick_for(const config::ServerConfig& config) {
  return std::min<std::chrono::nanoseconds>({std::chrono::seconds(config.connection_timeout_secs),
                                             std::chrono::seconds(config.identification_timeout_secs), kMaxTick});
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
      watchdog_(std::in_place, executor_) {}

ConnectionEngine::~ConnectionEngine() {
  if (finished_) return;  // the close path ran to its end
  // Dropped without its close path, or with the close path cut short (the loop shut down
  // around it): still cancel, tear the connection out of the tables and salvage an
  // identified client's unsent frames.
  cancel_.cancel();
  tear_down();
  bool filing = false;
  if (identity_ && !salvage_started_ && !writer_panicked_) {
    salvage_started_ = true;
    const SessionHandlers& handlers = ctx_->handlers;
    // On its own running loop the salvage may wait for the identity's lock and hand the
    // frames to a newer connection; where no loop runs any more they are filed at once.
    if (handlers.salvage && executor_.running_in_this_thread() && !executor_.context().stopped()) {
      asio::co_spawn(executor_, handlers.salvage(*identity_, {}, OutboundReceiver(outbox_), {}), asio::detached);
      filing = true;
    } else if (handlers.salvage_now) {
      handlers.salvage_now(*identity_, OutboundReceiver(outbox_));
    }
  }
  if (!filing) outbox_->mark_salvaged();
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
  // A cut then salvages what its client has not acknowledged of what was written, too.
  if (ctx_->handlers.salvage && ctx_->handlers.file_sent) writer_.keep_sent();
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
    resume_backlogged();
    if (resume_reads_) {
      resume_reads_ = false;
      if (read_state_ == ReadState::Reading) pump_reads();
    }
  });
}

void ConnectionEngine::run_cancellation() {
  // A cancellation abandons a write waiting for the socket at once.
  if (!writer_.ended()) end_writer();
  if (read_state_ == ReadState::Reading || read_state_ == ReadState::Waiting ||
      read_state_ == ReadState::Backlogged) {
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
    // The cancellation may come between the loop's passes, ahead of its flush request: a
    // cancelled connection writes nothing more (its queue goes to the salvage) and handles
    // nothing more of what it reads.
    if (cancel_.is_cancelled()) {
      run_cancellation();
      if (read_state_ == ReadState::InHandler && readable) input_while_busy_ = true;
      update_interest();
      return;
    }
    if (writer_blocked_) {
      writer_blocked_ = false;
      flush();
    }
    if (read_state_ == ReadState::Waiting) {
      read_state_ = ReadState::Reading;
      pump_reads();
    } else if (read_state_ == ReadState::InHandler && readable) {
      input_while_busy_ = true;  // read when the handler has finished; unwatched till then
    }
    resume_backlogged();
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
  // A handler keeps the read watch it found, until input comes (see read_watched_).
  if (read_state_ == ReadState::InHandler && read_watched_ && !input_while_busy_) want(net::Readiness::Readable);
  if (writer_blocked_) want(transport_->write_wants());
  read_watched_ = reading && (read_state_ == ReadState::Waiting || read_state_ == ReadState::InHandler) &&
                  transport_->read_wants() == net::Readiness::Readable;
  if (!loop().watch(fd_, weak_from_this(), reading, writing)) {
    MORVI_LOG_DEBUG(kTarget, "WebSocket error: the socket cannot be watched");
    end_writer();
    end_read(false);
  }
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
  writer_done_ = true;
  if (writer_done_signal_) writer_done_signal_->cancel();
}

CancellationToken& ConnectionEngine::writer_done_signal() {
  if (!writer_done_signal_) {
    writer_done_signal_.emplace();
    if (writer_done_) writer_done_signal_->cancel();
  }
  return *writer_done_signal_;
}

// ---- close path ----------------------------------------------------------------------------

void ConnectionEngine::end_read(bool closing_exit) {
  if (close_started_) return;
  close_started_ = true;
  read_state_ = ReadState::Ended;
  update_interest();
  if (pause_) pause_->cancel();
  watchdog_->cancel();
  auto self = shared_from_this();
  asio::co_spawn(executor_, close_path(closing_exit), [self](std::exception_ptr panic) {
    if (panic) self->report_panic(panic);
    self->finish();
  });
}

void ConnectionEngine::note_identity() {
  identity_ =
      ctx_->tables->clients.with_shared(id_, [](const ClientHandle& h) { return h.identity; }).value_or(std::nullopt);
}

void ConnectionEngine::tear_down() {
  if (torn_down_) return;
  torn_down_ = true;
  if (!identity_) note_identity();
  if (ctx_->handlers.teardown) {
    ctx_->handlers.teardown(id_);
  } else if (ctx_->tables->clients.remove(id_)) {
    metrics::connections_total().dec();
    metrics::connections_closed_total().inc();
  }
}

asio::awaitable<void> ConnectionEngine::close_path(bool closing_exit) {
  auto self = shared_from_this();
  const SessionContext& ctx = *ctx_;
  if (!closing_exit) cancel_.cancel();
  note_identity();
  // An identified client's identity stays locked from its teardown until its salvage is
  // filed: a sender that finds it gone stores what it holds only after what it had been sent.
  std::shared_ptr<void> identity_lock;
  if (identity_ && ctx.handlers.lock_identity && ctx.handlers.salvage) {
    auto locking = ctx.handlers.lock_identity(*identity_);
    identity_lock = co_await std::move(locking);
  }
  tear_down();
  asio::steady_timer wait_timer(executor_);
  if (closing_exit) {
    // The writer may still send what was queued before `closing` (an error, a Close).
    if (!writer_.ended()) {
      wait_timer.expires_after(kClosingWriterWait);
      auto done = writer_done_signal().wait();
      auto limit = wait_timer.async_wait(asio::use_awaitable);
      co_await (std::move(done) || std::move(limit));
    }
    cancel_.cancel();
  }
  stop_keepalive();
  if (identity_) {
    if (!writer_done_) {
      wait_timer.expires_after(kSalvageWriterWait);
      auto done = writer_done_signal().wait();
      auto limit = wait_timer.async_wait(asio::use_awaitable);
      co_await (std::move(done) || std::move(limit));
    }
    if (writer_done_ && !writer_panicked_ && ctx.handlers.salvage) {
      salvage_started_ = true;
      // The frames written that the client has not acknowledged keep their places ahead of
      // the queue's while the socket lingers (finish); whatever is stored for the identity
      // after the cut comes after both.
      ConnectionWriter::OnTheWay sent = writer_.take_on_the_way();
      auto salvage =
          ctx.handlers.salvage(*identity_, std::move(sent.frames), OutboundReceiver(outbox_), std::move(identity_lock));
      sent.frames = co_await std::move(salvage);
      on_the_way_ = std::move(sent);
    }
  }
  identity_lock.reset();
  outbox_->mark_salvaged();
  MORVI_LOG_TRACE(kTarget, "Client {} disconnected", tag_);
}

void ConnectionEngine::finish() {
  writer_.end();  // its Close frame, while the descriptor is still this connection's
  finished_ = true;
  loop().unwatch(fd_);
  cancel_.cancel();
  cancel_registration_.reset();
  watchdog_->cancel();
  if (pause_) pause_->cancel();
  // The client may still be reading what was written before the cut: the socket stops
  // sending after the last frame (over TLS after the last record) and lingers, reading what
  // the client still sends, so that the kernel does not reset it and throw away what it has
  // not delivered. Only the descriptor and the admission permit wait for its end; everything
  // else of the connection goes now.
  transport_->shutdown_write();
  // Frames written that the client had not acknowledged at the cut: filed if the linger ends
  // before it has them, the socket then reset.
  std::unique_ptr<net::LingerEnd> end;
  if (!on_the_way_.frames.empty() && identity_) {
    end = std::make_unique<FramesOnTheWay>(std::move(on_the_way_), transport_->wire_bytes(), *identity_, ctx_,
                                           loop().context().get_executor());
  }
  net::close_lingering(loop(), std::exchange(fd_, -1), std::move(admission_), std::move(end));
  // Nothing is sent any more: what late senders queue is dropped with its holds.
  outbox_->close();
  (void)outbox_->drain();
  self_.reset();
}

}  // namespace morvi::sessions
