/*
 * Hands out counted permits to coroutines, by an atomic counter when nobody waits and through a
 * FIFO queue otherwise. An acquire that cannot take its permits at once parks a waiter, which
 * start_wait queues; a release, a cancellation or the semaphore's destruction later takes it out
 * and posts its completion. The resumed coroutine then moves the grant from the waiter into a
 * SemaphorePermits. Permits and waiters share ownership of the state, so both may outlive the
 * AsyncSemaphore.
 */
#include "base/async_semaphore.hpp"

#include <limits>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/cancellation_token.hpp"

#include <cassert>

namespace morvi {

SemaphorePermits::SemaphorePermits(SemaphorePermits&& other) noexcept
    : state_(std::move(other.state_)), count_(other.count_) {
  // Moving the pointer empties the source's state_, but a plain count has to be zeroed by hand.
  other.count_ = 0;
}

SemaphorePermits& SemaphorePermits::operator=(SemaphorePermits&& other) noexcept {
  if (this != &other) {
    // Permits already held here go back first, or the overwrite would lose them; the self-check
    // keeps a self-move from releasing its own.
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
  // Clearing both fields makes a second call, such as the destructor's, do nothing.
  state_.reset();
  count_ = 0;
}

std::size_t SemaphorePermits::disown() noexcept {
  // Without a release the permits stay subtracted from the state's count until the new owner
  // returns them.
  state_.reset();
  return std::exchange(count_, 0);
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
  // Zeroing granted passes ownership on; otherwise the waiter's destructor would give the same
  // permits back a second time.
  const std::size_t granted = std::exchange(waiter->granted, 0);
  co_return SemaphorePermits(std::move(state), granted);
}

boost::asio::awaitable<Result<SemaphorePermits, WaitError>> AsyncSemaphore::acquire_before(
    std::size_t n, std::chrono::steady_clock::time_point deadline, const CancellationToken* cancel) {
  return acquire_within(n, std::make_shared<FixedLimit>(deadline), cancel);
}

boost::asio::awaitable<Result<SemaphorePermits, WaitError>> AsyncSemaphore::acquire_within(
    std::size_t n, std::shared_ptr<WaitLimit> limit, const CancellationToken* cancel) {
  auto state = state_;
  if (state->try_take(n)) {
    co_return SemaphorePermits(state, n);
  }
  auto waiter = std::make_shared<detail::SemaphoreWaiter>();
  waiter->semaphore = state;
  waiter->amount = n;
  // Shared with the timer's handler, which may run after this frame is gone.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  // The executor named first: g++ 12 destroys the temporaries of a full expression holding
  // a co_await twice.
  const auto executor = co_await boost::asio::this_coro::executor;
  // The timer may fire before the waiter is queued; cancel_waiter then only marks it, and
  // start_wait aborts it.
  const auto timer = LimitTimer::start(executor, std::move(limit), [state, waiter, timed_out] {
    // Stored before the cancel, which may resume the coroutine on another thread, where the flag
    // is read.
    timed_out->store(true);
    state->cancel_waiter(waiter);
  });
  const auto ec = co_await detail::await_waiter(state, waiter, cancel);
  timer->stop();
  // The grant is looked at before any error, so permits that were served win over a deadline or a
  // cancellation.
  if (const std::size_t granted = std::exchange(waiter->granted, 0); granted != 0) {
    co_return SemaphorePermits(std::move(state), granted);
  }
  (void)ec;
  // When the token and the deadline have both fired, the token decides the error.
  if (cancel != nullptr && cancel->is_cancelled()) co_return fail(WaitError::Cancelled);
  co_return fail(timed_out->load() ? WaitError::TimedOut : WaitError::Cancelled);
}

void AsyncSemaphore::add_permits(std::size_t n) { state_->release(n); }

bool AsyncSemaphore::try_take(std::size_t n) { return state_->try_take(n); }

void AsyncSemaphore::release_taken(std::size_t n) { state_->release(n); }

// Takes nothing from the count: the caller must already hold n, or the later release would create
// permits.
SemaphorePermits AsyncSemaphore::adopt(std::size_t n) { return SemaphorePermits(state_, n); }

namespace detail {

std::size_t SemaphoreState::available() const { return available_.load(std::memory_order_acquire); }

bool SemaphoreState::take_available(std::size_t n) {
  std::size_t seen = available_.load(std::memory_order_seq_cst);
  while (seen >= n) {
    // A failed exchange reloads seen, so the loop tests the new count before it subtracts and
    // cannot go below zero. With 5 free and n = 3, another thread taking 4 leaves seen at 1 and
    // the result is false.
    if (available_.compare_exchange_weak(seen, seen - n, std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

bool SemaphoreState::try_take(std::size_t n) {
  // A parked waiter comes first: nobody overtakes it.
  if (parked_.load(std::memory_order_seq_cst) != 0) {
    return false;
  }
  return take_available(n);
}

void SemaphoreState::release(std::size_t n) {
  // Permits only come back from holders, so the count never passes what was created.
  [[maybe_unused]] const std::size_t before = available_.fetch_add(n, std::memory_order_seq_cst);
  assert(n <= std::numeric_limits<std::size_t>::max() - before);
  if (parked_.load(std::memory_order_seq_cst) == 0) {
    return;
  }
  // Declared before the lock so that it is destroyed after it: completions are posted with mutex_
  // free. Posting can destroy a waiter, whose destructor may call release() and lock mutex_ again.
  ReadyList ready;
  std::lock_guard lock(mutex_);
  serve_locked(ready);
}

// Stops at the first waiter that does not fit. With 5 free and waiters for 3, 4 and 1, the first
// is served, and the last stays parked behind the 4 although 2 are left.
void SemaphoreState::serve_locked(ReadyList& ready) {
  while (!waiters_.empty()) {
    auto& front = static_cast<SemaphoreWaiter&>(*waiters_.front());
    // Not try_take, which refuses while parked_ is non-zero, as it is for this very waiter.
    if (!take_available(front.amount)) {
      return;
    }
    front.granted = front.amount;
    ready.add(waiters_.pop_front());
    // Counted out only after its permits are taken, so until then try_take keeps refusing
    // newcomers.
    parked_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

void SemaphoreState::cancel_all() {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  while (!waiters_.empty()) {
    // These waiters were granted nothing, so available_ stays as it is.
    ready.add(waiters_.pop_front(), boost::asio::error::operation_aborted);
    parked_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

void SemaphoreState::start_wait(const WaiterPtr& w, ReadyList& ready) {
  std::lock_guard lock(mutex_);
  // Set when a cancellation arrived before this call; queued now, the waiter would miss it.
  if (w->cancel_requested) {
    ready.add(w, boost::asio::error::operation_aborted);
    return;
  }
  // Queued even when permits are free, so that those ahead are served first; the call below may
  // serve w at once.
  waiters_.push_back(w);
  parked_.fetch_add(1, std::memory_order_seq_cst);
  // Permits may have come back between the caller's fast path and now.
  serve_locked(ready);
}

void SemaphoreState::cancel_waiter(const WaiterPtr& w) {
  ReadyList ready;
  std::lock_guard lock(mutex_);
  // The token, the coroutine's slot and a timer can each cancel the same waiter; whoever comes
  // after its completion changes nothing.
  if (w->done) {
    return;
  }
  if (!waiters_.remove(*w)) {
    w->cancel_requested = true;
    return;
  }
  parked_.fetch_sub(1, std::memory_order_seq_cst);
  ready.add(w, boost::asio::error::operation_aborted);
  // A large request leaving the head may unblock the smaller ones behind it.
  serve_locked(ready);
}

}  // namespace detail
}  // namespace morvi
