#include "base/async_semaphore.hpp"

#include <limits>

#include <boost/asio/error.hpp>

#include <cassert>

namespace morvi {

SemaphorePermits::SemaphorePermits(SemaphorePermits&& other) noexcept
    : state_(std::move(other.state_)), count_(other.count_) {
  other.count_ = 0;
}

SemaphorePermits& SemaphorePermits::operator=(SemaphorePermits&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = other.count_;
    other.count_ = 0;
  }
  return *this;
}

void SemaphorePermits::release() noexcept {
  if (state_ && count_ != 0) {
    state_->release(count_);
  }
  state_.reset();
  count_ = 0;
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

AsyncSemaphore::~AsyncSemaphore() { state_->cancel_all(); }

std::size_t AsyncSemaphore::available() const { return state_->available(); }

std::optional<SemaphorePermits> AsyncSemaphore::try_acquire(std::size_t n) {
  if (!state_->try_take(n)) {
    return std::nullopt;
  }
  return SemaphorePermits(state_, n);
}

boost::asio::awaitable<Result<SemaphorePermits, WaitError>> AsyncSemaphore::acquire(
    std::size_t n, const CancellationToken* cancel) {
  auto state = state_;  // this semaphore may be destroyed while we wait
  if (state->try_take(n)) {
    co_return SemaphorePermits(state, n);
  }
  auto waiter = std::make_shared<detail::SemaphoreWaiter>();
  waiter->semaphore = state;
  waiter->amount = n;
  const auto ec = co_await detail::await_waiter(state, waiter, cancel);
  if (ec) {
    co_return fail(WaitError::Cancelled);
  }
  const std::size_t granted = std::exchange(waiter->granted, 0);
  co_return SemaphorePermits(std::move(state), granted);
}

void AsyncSemaphore::add_permits(std::size_t n) { state_->release(n); }

namespace detail {

std::size_t SemaphoreState::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

bool SemaphoreState::try_take(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || available_ < n) {
    return false;
  }
  available_ -= n;
  return true;
}

void SemaphoreState::release(std::size_t n) {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  // Permits only come back from holders, so the count never passes what was created.
  assert(n <= std::numeric_limits<std::size_t>::max() - available_);
  available_ += n;
  serve_locked(ready);
}

void SemaphoreState::serve_locked(ReadyList& ready) {
  while (!waiters_.empty()) {
    auto& front = static_cast<SemaphoreWaiter&>(*waiters_.front());
    if (front.amount > available_) {
      return;
    }
    available_ -= front.amount;
    front.granted = front.amount;
    ready.add(waiters_.pop_front());
  }
}

void SemaphoreState::cancel_all() {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  while (!waiters_.empty()) {
    ready.add(waiters_.pop_front(), boost::asio::error::operation_aborted);
  }
}

void SemaphoreState::start_wait(const WaiterPtr& w, ReadyList& ready) {
  std::lock_guard lock(mutex_);
  if (w->cancel_requested) {
    ready.add(w, boost::asio::error::operation_aborted);
    return;
  }
  waiters_.push_back(w);
  // Permits may have come back between the caller's fast path and now.
  serve_locked(ready);
}

void SemaphoreState::cancel_waiter(const WaiterPtr& w) {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  if (w->done) {
    return;
  }
  if (!waiters_.remove(*w)) {
    w->cancel_requested = true;
    return;
  }
  ready.add(w, boost::asio::error::operation_aborted);
  // A large request leaving the head may unblock the smaller ones behind it.
  serve_locked(ready);
}

}  // namespace detail
}  // namespace morvi
