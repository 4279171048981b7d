#pragma once
// AsyncMutex: a one-permit lock for coroutines, held across co_await. Waiters are served in
// the order they started to wait (the releasing holder hands the lock straight to the first
// waiter, so try_lock cannot overtake a queue). A waiter cancelled before it is served leaves
// the queue without disturbing the others; one cancelled after being served releases at once.
//
//   std::optional<MutexGuard> g = m.try_lock();          // never waits
//   Result<MutexGuard, WaitError> g = co_await m.lock();  // or m.lock(&token)
//
// Dropping the guard unlocks. This is the only kind of lock that may be held across a
// suspension; std::mutex and map shard locks never are.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async_semaphore.hpp"

namespace morvi {

class MutexGuard {
 public:
  MutexGuard() = default;
  bool owns_lock() const noexcept { return permit_.count() != 0; }
  // Unlocks now (the destructor then does nothing).
  void unlock() noexcept { permit_.release(); }

 private:
  friend class AsyncMutex;
  explicit MutexGuard(SemaphorePermits permit) : permit_(std::move(permit)) {}
  SemaphorePermits permit_;
};

class AsyncMutex {
 public:
  AsyncMutex() : semaphore_(1) {}

  std::optional<MutexGuard> try_lock() {
    auto permit = semaphore_.try_acquire(1);
    if (!permit) {
      return std::nullopt;
    }
    return MutexGuard(std::move(*permit));
  }

  boost::asio::awaitable<Result<MutexGuard, WaitError>> lock(const CancellationToken* cancel = nullptr) {
    auto permit = co_await semaphore_.acquire(1, cancel);
    if (!permit) {
      co_return fail(permit.error());
    }
    co_return MutexGuard(std::move(*permit));
  }

  // A snapshot: held or handed to a waiter.
  bool is_locked() const { return semaphore_.available() == 0; }

 private:
  AsyncSemaphore semaphore_;
};

}  // namespace morvi
