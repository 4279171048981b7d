/*
 * Fires a one-way flag, runs the registered callbacks on the firing thread and then resumes the
 * parked coroutines. Tokens and registrations share one TokenState, whose mutex decides whether a
 * callback or waiter comes before the switch, and is stored, or after it, and is served at once.
 * Removing a registration takes its callback out or, if another thread is running it, waits for it
 * to return.
 */
#include "base/cancellation_token.hpp"

#include <boost/asio/error.hpp>

namespace morvi {

CancelCallback::CancelCallback(CancelCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  // Id 0 marks an empty registration, so the moved-from object deregisters nothing.
  other.id_ = 0;
}

CancelCallback& CancelCallback::operator=(CancelCallback&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void CancelCallback::reset() {
  if (state_ && id_ != 0) {
    state_->remove_callback(id_);
  }
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return state_->is_cancelled(); }

boost::asio::awaitable<void> CancellationToken::wait() const {
  if (is_cancelled()) {
    co_return;
  }
  // The coroutine frame holds its own reference, which keeps the state alive while parked even if
  // the token is destroyed.
  auto state = state_;
  co_await detail::await_waiter(state, std::make_shared<detail::Waiter>(), nullptr);
}

CancelCallback CancellationToken::on_cancel(std::function<void()> fn) const {
  const std::uint64_t id = state_->add_callback(fn);
  if (id == 0) {
    return {};
  }
  return CancelCallback(state_, id);
}

namespace detail {

void TokenState::cancel() {
  ReadyList ready;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.load(std::memory_order_relaxed)) {
      return;
    }
    // Once this is set under the lock, add_callback and start_wait store no more entries, so both
    // lists can only shrink.
    cancelled_.store(true, std::memory_order_release);
    running_thread_ = std::this_thread::get_id();
    while (!waiters_.empty()) {
      ready.add(waiters_.pop_front());
    }
  }
  // Callbacks run one at a time without the lock, so they may take other primitives'
  // locks (the waits they cancel) without any lock-order question.
  for (;;) {
    // Scoped to one pass, so the callback's captures are destroyed before the next pass clears
    // running_id_ and releases a thread waiting in remove_callback.
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (running_id_ != 0) {
        running_id_ = 0;
        callback_done_.notify_all();
      }
      if (callbacks_.empty()) {
        break;
      }
      auto first = callbacks_.begin();
      running_id_ = first->first;
      fn = std::move(first->second);
      callbacks_.erase(first);
    }
    fn();
  }
  ready.flush();
}

std::uint64_t TokenState::add_callback(std::function<void()>& fn) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_.load(std::memory_order_relaxed)) {
      const std::uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs after the lock is released, so fn may call back into this token.
  fn();
  return 0;
}

void TokenState::remove_callback(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  if (callbacks_.erase(id) != 0) {
    return;
  }
  // Already taken by cancel(): wait until it has returned, unless this very thread is the
  // one running it (a callback that deregisters itself would otherwise wait for itself).
  if (running_thread_ == std::this_thread::get_id()) {
    return;
  }
  // Returns at once when the callback has already finished, since running_id_ then holds another
  // id or 0.
  callback_done_.wait(lock, [&] { return running_id_ != id; });
}

void TokenState::start_wait(const WaiterPtr& w, ReadyList& ready) {
  std::lock_guard lock(mutex_);
  if (w->cancel_requested) {
    ready.add(w, boost::asio::error::operation_aborted);
  } else if (cancelled_.load(std::memory_order_relaxed)) {
    ready.add(w);
  } else {
    waiters_.push_back(w);
  }
}

void TokenState::cancel_waiter(const WaiterPtr& w) { cancel_in_list(mutex_, waiters_, w); }

}  // namespace detail
}  // namespace morvi
