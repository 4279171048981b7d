#include "sessions/connection_engine.hpp"

#include <boost/asio/post.hpp>

// Moving a connection to the loop of the partner it relays to, so that the pair's packets stop
// crossing threads: this loop lets go of the socket and the timers, then the partner's loop
// takes over.
namespace morvi::sessions {

namespace asio = boost::asio;

namespace {

// A connection moves to its partner's loop after relaying this many packets in a row to it,
// at most once per cooldown (a client with several partners does not bounce between loops).
constexpr std::uint32_t kMoveAfterPackets = 32;
constexpr std::chrono::seconds kMoveCooldown{5};

}  // namespace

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
  if (pause_) pause_->cancel();
  auto self = shared_from_this();
  asio::post(executor_, [self, destination = const_cast<net::EventLoop*>(&target)] {
    self->loop_.store(destination, std::memory_order_release);
    asio::post(destination->context(), [self] { self->arrive(); });
  });
}

void ConnectionEngine::arrive() {
  executor_ = loop().context().get_executor();
  watchdog_.emplace(executor_);
  pause_.reset();  // made again on this loop when needed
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

}  // namespace morvi::sessions
