#include "sessions/connection_engine.hpp"

#include "base/log.hpp"
#include "metrics/metrics.hpp"
#include "sessions/frame_dispatch.hpp"
#include "sessions/keepalive.hpp"
#include "sessions/outbound_queue.hpp"

// The connection's one timer: the writer's stall check at slice boundaries, buffers given back
// when quiet, the idle and identification limits at each tick, and the keepalive pings.
namespace morvi::sessions {

using boost::system::error_code;
using std::chrono::steady_clock;

namespace {

// A connection quiet this long gives back its buffers (TLS records, queue storage).
constexpr std::chrono::seconds kIdleRelease{1};
// A carry buffer grown past this by a deferred batch is given back once it is empty.
constexpr std::size_t kCarryKeep = 64;

}  // namespace

void ConnectionEngine::note_activity() {
  active_ = true;
  if (next_release_check_) return;
  next_release_check_ = MonotonicClock::now() + kIdleRelease;
  arm_watchdog();
}

void ConnectionEngine::arm_watchdog() {
  if (close_started_) return;
  MonotonicInstant at = std::min(next_tick_, next_keepalive_);
  if (next_stall_check_) at = std::min(at, *next_stall_check_);
  if (next_release_check_) at = std::min(at, *next_release_check_);
  if (watchdog_armed_ && at == watchdog_at_) return;
  watchdog_at_ = at;
  watchdog_armed_ = true;
  watchdog_->expires_at(at);
  watchdog_->async_wait([self = shared_from_this(), at](error_code ec) {
    // A cancelled wait touches nothing: the connection may be another loop's by now.
    if (ec) return;
    self->guarded([&] {
      if (self->moving_ || at != self->watchdog_at_) return;  // replaced by a newer deadline
      self->watchdog_armed_ = false;
      self->on_watchdog();
    });
  });
}

void ConnectionEngine::on_watchdog() {
  if (close_started_) return;
  const auto now = MonotonicClock::now();
  if (next_stall_check_ && now >= *next_stall_check_) {
    if (writer_blocked_ && stall_ && stall_->stalled(ping_clock_.bytes_written.load(std::memory_order_acquire), now)) {
      metrics::record_rejection("writer_stall");
      MORVI_LOG_DEBUG(log_target::kSignaling, "Peer stopped reading; closing the connection");
      end_writer();
    } else {
      next_stall_check_ = now + writer_slice(ctx_->timings.writer_timeout);
    }
  }
  if (next_release_check_ && now >= *next_release_check_) {
    if (active_) {
      active_ = false;
      next_release_check_ = now + kIdleRelease;
    } else {
      // Quiet for a whole period: give back what an idle connection need not keep. Not at
      // every pause between packets, which would allocate the buffers again at once.
      transport_->release_buffers();
      const bool frames_kept = writer_.release_idle_memory();
      inbound_.release_idle_memory();
      if (carry_.empty() && carry_.capacity() > kCarryKeep) Bytes().swap(carry_);
      next_release_check_.reset();
      // Frames written but not yet acknowledged hold their chunk: look again until the
      // client has them, rather than for as long as the connection stays quiet.
      if (frames_kept) next_release_check_ = now + kIdleRelease;
    }
  }
  if (now >= next_tick_) {
    // A running handler is not interrupted: handler_done checks the limits when it finishes.
    if (read_state_ != ReadState::InHandler && read_state_ != ReadState::Ended && tick_limits_exceeded(now)) {
      end_read(false);
      return;
    }
    next_tick_ = now + tick_;
  }
  if (now >= next_keepalive_ && keepalive_running_) {
    keepalive_cycle(now);
    next_keepalive_ = now + keepalive_interval(ctx_->timings.keepalive_interval);
  }
  if (!keepalive_running_) next_keepalive_ = MonotonicInstant::max();
  arm_watchdog();
}

bool ConnectionEngine::tick_limits_exceeded(MonotonicInstant now, Limits limits) {
  const config::ServerConfig& config = *ctx_->config;
  const auto idle_limit = std::chrono::seconds(config.connection_timeout_secs);
  const auto identification_limit = std::chrono::seconds(config.identification_timeout_secs);
  bool exceeded = false;
  ctx_->tables->clients.with_shared(id_, [&](const ClientHandle& h) {
    const auto idle = now > h.last_activity ? now - h.last_activity : steady_clock::duration::zero();
    if (limits == Limits::All && idle > idle_limit) {
      metrics::record_rejection("idle_timeout");
      MORVI_LOG_TRACE(log_target::kSignaling, "Connection {} timed out", tag_);
      exceeded = true;
    } else if (!h.published && now - start_ > identification_limit) {
      metrics::record_rejection("identification_timeout");
      MORVI_LOG_TRACE(log_target::kSignaling, "Connection {} did not identify in time", tag_);
      exceeded = true;
    }
  });
  return exceeded;
}

void ConnectionEngine::keepalive_cycle(MonotonicInstant now) {
  struct Look {
    std::optional<MonotonicInstant> ping_sent_at;
  };
  auto look =
      ctx_->tables->clients.with_shared(id_, [](const ClientHandle& h) { return Look{h.ping_sent_at}; });
  if (!look) {
    stop_keepalive();
    return;
  }
  const KeepaliveStep step = keepalive_step(ping_clock_, look->ping_sent_at, now, ctx_->timings.keepalive_timeout);
  if (step == KeepaliveStep::QueuePing) {
    const protocol::UnifiedFrame ping{protocol::KeepaliveMessage{protocol::keepalive::Ping{unix_now_secs()}}};
    // The connection's own frame: a queue full of what others sent a client that reads is no
    // reason to close it (one that has stopped reading is ended by the stall check).
    auto queued = try_send_own_frame(*outbox_, ping.encode());
    if (queued) {
      ctx_->tables->clients.with(id_, [&](ClientHandle& h) { h.ping_sent_at = now; });
      return;
    }
    if (queued.error() == SendError::Overloaded) return;
    MORVI_LOG_DEBUG(log_target::kSignaling, "Keepalive ping could not be queued; closing the connection");
    cancel_.cancel();
    stop_keepalive();
    return;
  }
  if (step == KeepaliveStep::TimedOut) {
    // The answer can only have been seen if the relay has read everything the client sent.
    // While it does not read the connection (a handler runs, such as a long offline
    // delivery, the limiter's pause, or the client's own replies do not fit), the answer may
    // be waiting in the socket: judged at a later cycle, once the reading has caught up.
    if (read_state_ != ReadState::Waiting) return;
    MORVI_LOG_DEBUG(log_target::kSignaling, "Keepalive timeout, disconnecting peer");
    cancel_.cancel();
    stop_keepalive();
  }
}

void ConnectionEngine::stop_keepalive() {
  if (!keepalive_running_) return;
  keepalive_running_ = false;
  MORVI_LOG_TRACE(log_target::kSignaling, "Keepalive task ended for client {}", tag_);
}

}  // namespace morvi::sessions
