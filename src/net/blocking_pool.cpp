/*
 * Runs queued jobs on detached threads, with the queue, the counters and the stop flag under one
 * mutex. A post wakes an idle worker or, below the cap, starts one. The destructor waits for the
 * thread count to reach zero.
 */
#include "net/blocking_pool.hpp"

#include <thread>

namespace morvi::net {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_gone_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ > 0) {
    wake_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { worker(); }).detach();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  while (true) {
    // The queue is checked before the stop flag, so jobs already posted still run during shutdown.
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();  // jobs built by run_blocking never throw; a bare post() must not either
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woke = wake_.wait_for(lock, kBlockingThreadKeepAlive, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) break;  // idle too long: give the thread back
  }
  --threads_;
  // Notified with the mutex held, so the destructor cannot destroy the condition variable during
  // the call.
  if (threads_ == 0) all_gone_.notify_all();
}

}  // namespace morvi::net
