#pragma once
// CancellationToken: a one-way switch (not cancelled → cancelled) shared by the tasks of one
// connection. Any thread may fire it; tasks test it, await it, or hand it to the waits of
// the other primitives so that a cancelled connection never stays parked.
//
//   token.cancel();                 // idempotent, from any thread
//   token.is_cancelled();           // cheap test
//   co_await token.wait();          // resumes once cancelled
//   co_await (token.wait() || other_awaitable());  // asio's awaitable operators
//   auto reg = token.on_cancel(fn); // fn runs once on cancellation, unless reg is gone first
//
// Copies share one state; a default-constructed token is a fresh, uncancelled one.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "base/async_waiter.hpp"

namespace morvi {

namespace detail {
class TokenState;
}

// RAII registration of a cancellation callback. Destroying it deregisters the callback; if
// the callback is running on another thread at that moment, the destructor waits for it to
// return (so whatever the callback uses may be destroyed right after).
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&& other) noexcept;
  CancelCallback& operator=(CancelCallback&& other) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback() { reset(); }

  // Deregisters now (same guarantee as the destructor).
  void reset();

 private:
  friend class CancellationToken;
  CancelCallback(std::shared_ptr<detail::TokenState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::TokenState> state_;
  std::uint64_t id_ = 0;
};

class CancellationToken {
 public:
  CancellationToken();

  // Fires the token: runs the registered callbacks on this thread, then resumes every
  // task waiting in wait(). Later calls do nothing.
  void cancel() const;
  bool is_cancelled() const noexcept;

  // Completes when the token is cancelled. If the wait itself is cancelled (asio
  // cancellation, e.g. the other branch of `||` won) it completes early: test
  // is_cancelled() when that matters.
  boost::asio::awaitable<void> wait() const;

  // Registers fn to run once when the token fires. When it has already fired, fn runs now,
  // on this thread, and the returned registration is empty. fn must not throw and must not
  // destroy its own registration.
  [[nodiscard]] CancelCallback on_cancel(std::function<void()> fn) const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
    return a.state_ == b.state_;
  }

 private:
  std::shared_ptr<detail::TokenState> state_;
};

namespace detail {

class TokenState : public WaitCore {
 public:
  void cancel();
  bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // Returns 0 when the token had already fired (fn has then run).
  std::uint64_t add_callback(std::function<void()>& fn);
  void remove_callback(std::uint64_t id);

  void start_wait(const WaiterPtr& w, ReadyList& ready) override;
  void cancel_waiter(const WaiterPtr& w) override;

 private:
  std::mutex mutex_;
  std::condition_variable callback_done_;
  std::atomic<bool> cancelled_{false};
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_id_ = 0;  // callback being run by cancel(), 0 when none
  std::thread::id running_thread_;
  WaitList waiters_;
};

}  // namespace detail
}  // namespace morvi
