/*
 * Runs a WaitLimit on a timer: start arms it for first(), and each expiry asks next() whether to
 * arm again or give up. stopped_, guarded by mutex_, settles the race between an expiry and
 * stop().
 */
#include "base/wait_limit.hpp"

namespace morvi {

std::shared_ptr<LimitTimer> LimitTimer::start(const boost::asio::any_io_executor& executor,
                                              std::shared_ptr<WaitLimit> limit, std::function<void()> give_up) {
  // Arming waits until make_shared has returned, because shared_from_this does not work inside the
  // constructor.
  auto timer = std::make_shared<LimitTimer>(executor, std::move(limit), std::move(give_up));
  std::lock_guard lock(timer->mutex_);
  timer->arm_locked(timer->limit_->first());
  return timer;
}

LimitTimer::LimitTimer(const boost::asio::any_io_executor& executor, std::shared_ptr<WaitLimit> limit,
                       std::function<void()> give_up)
    : timer_(executor), limit_(std::move(limit)), give_up_(std::move(give_up)) {}

void LimitTimer::arm_locked(WaitLimit::Clock::time_point at) {
  timer_.expires_at(at);
  // The handler keeps the timer alive: it may run after the wait's owner has gone.
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->reached(ec); });
}

void LimitTimer::reached(boost::system::error_code ec) {
  if (ec) return;
  std::function<void()> give_up;
  {
    std::lock_guard lock(mutex_);
    // Cancelling cannot recall a handler already queued with success, so the flag is checked as
    // well.
    if (stopped_) return;
    if (const auto again = limit_->next(WaitLimit::Clock::now())) {
      arm_locked(*again);
      return;
    }
    stopped_ = true;
    give_up = std::move(give_up_);
  }
  // Called with the mutex released, so that give_up may itself call stop() without deadlocking.
  give_up();
}

void LimitTimer::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  timer_.cancel();
}

}  // namespace morvi
