#pragma once
// AsyncSemaphore: a counting semaphore for coroutines, strictly first come, first served.
// A waiter that asks for more permits than are free blocks every later waiter and every
// try_acquire, so a large request is never starved by a stream of small ones.
//
//   auto permits = sem.try_acquire(n);          // std::optional<SemaphorePermits>, never waits
//   auto permits = co_await sem.acquire(n);     // Result<SemaphorePermits, WaitError>
//   auto permits = co_await sem.acquire(n, &token);  // also ends when token fires
//   auto permits = co_await sem.acquire_before(n, deadline, &token);  // or at a deadline
//
// Permits are RAII: dropping a SemaphorePermits (or the message that owns it) gives them back.
// A wait cancelled before it was served takes nothing; one cancelled after it was served
// gives the permits straight back. Thread-safe; no lock is held across a suspension.
// acquire() asks must not exceed the permits the semaphore can ever have: such a wait would
// only end by cancellation.
//
// While nobody is parked, taking and giving back permits is one atomic operation each, with
// no lock: a relay-wide byte budget is taken and given back for every packet by every
// thread. The mutex guards only the parked waiters.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async_waiter.hpp"
#include "base/result.hpp"
#include "base/wait_limit.hpp"

namespace morvi {

namespace detail {
class SemaphoreState;
}

class SemaphorePermits {
 public:
  SemaphorePermits() = default;
  SemaphorePermits(SemaphorePermits&& other) noexcept;
  SemaphorePermits& operator=(SemaphorePermits&& other) noexcept;
  SemaphorePermits(const SemaphorePermits&) = delete;
  SemaphorePermits& operator=(const SemaphorePermits&) = delete;
  ~SemaphorePermits() { release(); }

  std::size_t count() const noexcept { return count_; }
  // Gives the permits back now.
  void release() noexcept;
  // Lets go of the permits without giving them back: their owner now accounts for them
  // (and gives them back with AsyncSemaphore::release_taken). Returns how many.
  std::size_t disown() noexcept;

 private:
  friend class AsyncSemaphore;
  SemaphorePermits(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  // Waiters still parked are cancelled (they complete with WaitError::Cancelled).
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Permits free right now (0 while a waiter is parked ahead of everyone).
  std::size_t available() const;
  // n permits if they are free and nobody waits; never waits.
  std::optional<SemaphorePermits> try_acquire(std::size_t n = 1);
  // Waits for n permits in arrival order. Fails with Cancelled on asio cancellation or when
  // `cancel` fires first.
  boost::asio::awaitable<Result<SemaphorePermits, WaitError>> acquire(
      std::size_t n = 1, const CancellationToken* cancel = nullptr);
  // As acquire, given up at `deadline` (TimedOut). Permits served at the moment the
  // deadline passes are returned, not thrown away: whether the wait was served decides,
  // never which of the two events was noticed first.
  boost::asio::awaitable<Result<SemaphorePermits, WaitError>> acquire_before(
      std::size_t n, std::chrono::steady_clock::time_point deadline, const CancellationToken* cancel = nullptr);
  // As acquire_before, given up when `limit` says so (TimedOut).
  boost::asio::awaitable<Result<SemaphorePermits, WaitError>> acquire_within(
      std::size_t n, std::shared_ptr<WaitLimit> limit, const CancellationToken* cancel = nullptr);
  // Adds n permits (serving parked waiters in order).
  void add_permits(std::size_t n);

  // For owners that keep their own account of what they hold (a queue whose items each
  // carry a share): n permits if they are free and nobody waits, as a count rather than a
  // SemaphorePermits; give them back with release_taken.
  bool try_take(std::size_t n);
  void release_taken(std::size_t n);
  // A SemaphorePermits for n permits taken earlier with try_take (or served to the owner).
  SemaphorePermits adopt(std::size_t n);

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

namespace detail {

class SemaphoreState : public WaitCore {
 public:
  explicit SemaphoreState(std::size_t permits) : available_(permits) {}
  ~SemaphoreState() override = default;

  std::size_t available() const;
  bool try_take(std::size_t n);
  void release(std::size_t n);
  void cancel_all();

  void start_wait(const WaiterPtr& w, ReadyList& ready) override;
  void cancel_waiter(const WaiterPtr& w) override;

 private:
  // Serves waiters from the front while they fit; caller holds mutex_.
  void serve_locked(ReadyList& ready);

  // Takes n from available_ when it holds that many; the count may move meanwhile.
  bool take_available(std::size_t n);

  // available_ and parked_ are read and changed outside the mutex: a release adds its
  // permits, then looks whether anyone is parked; a waiter counts itself parked, then looks
  // at the permits (both sequentially consistent), so a release never misses a waiter.
  std::atomic<std::size_t> available_;
  std::atomic<std::size_t> parked_{0};
  mutable std::mutex mutex_;  // guards waiters_
  WaitList waiters_;
};

// A parked acquire. The permits it was served with belong to it until the coroutine claims
// them; if the coroutine never resumes (cancelled after being served, frame destroyed) the
// destructor gives them back.
struct SemaphoreWaiter : Waiter {
  std::shared_ptr<SemaphoreState> semaphore;
  std::size_t granted = 0;
  ~SemaphoreWaiter() override {
    if (granted != 0) {
      semaphore->release(granted);
    }
  }
};

}  // namespace detail
}  // namespace morvi
