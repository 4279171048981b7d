#pragma once
// WaitLimit: when a wait is given up. A fixed deadline is the simplest one; a limit may also
// be looked at again and again and move on each time (a wait that lasts only as long as
// something it depends on makes no progress).
//
//   auto limit = std::make_shared<FixedLimit>(deadline);
//   auto timer = LimitTimer::start(executor, limit, [=] { core->cancel_waiter(waiter); });
//   ...   // the wait ends one way or another
//   timer->stop();  // give_up is not called after this returns
//
// The primitives' timed waits (AsyncSemaphore::acquire_within, the outbox's parked senders)
// run their limit on a LimitTimer.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace morvi {

class WaitLimit {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~WaitLimit() = default;
  // When the wait is looked at first.
  virtual Clock::time_point first() = 0;
  // The wait has lasted until `now`: when to look again, or none to give it up.
  virtual std::optional<Clock::time_point> next(Clock::time_point now) = 0;
};

// Given up at `deadline`.
class FixedLimit final : public WaitLimit {
 public:
  explicit FixedLimit(Clock::time_point deadline) : deadline_(deadline) {}
  Clock::time_point first() override { return deadline_; }
  std::optional<Clock::time_point> next(Clock::time_point) override { return std::nullopt; }

 private:
  Clock::time_point deadline_;
};

// A WaitLimit run on a timer of `executor`: calls `give_up` once, when the limit says so,
// unless stop() came first. stop() may be called from any thread.
class LimitTimer : public std::enable_shared_from_this<LimitTimer> {
 public:
  static std::shared_ptr<LimitTimer> start(const boost::asio::any_io_executor& executor,
                                           std::shared_ptr<WaitLimit> limit, std::function<void()> give_up);
  LimitTimer(const boost::asio::any_io_executor& executor, std::shared_ptr<WaitLimit> limit,
             std::function<void()> give_up);
  void stop();

 private:
  // Under mutex_.
  void arm_locked(WaitLimit::Clock::time_point at);
  void reached(boost::system::error_code ec);

  std::mutex mutex_;  // the timer and stopped_: the handler may run on another thread than stop()
  boost::asio::steady_timer timer_;
  std::shared_ptr<WaitLimit> limit_;
  std::function<void()> give_up_;
  bool stopped_ = false;
};

}  // namespace morvi
