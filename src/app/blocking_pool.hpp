#pragma once
// A pool of threads for blocking work (file writes, fsync) so that it never stalls the
// event-loop workers. Threads are started on demand, up to a cap, and leave after a spell
// of idleness, so an idle server keeps none.
//
//   Status s = co_await run_blocking(pool, [&] { return save_file(...); });
//
// A job that throws hands the exception to the awaiting coroutine.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace morvi::app {

inline constexpr std::size_t kMaxBlockingThreads = 512;
inline constexpr std::chrono::seconds kBlockingThreadKeepAlive{10};

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = kMaxBlockingThreads);
  // Waits for the queued jobs and the threads to finish.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; starts a thread when none is idle and the cap allows one.
  void post(std::function<void()> job);

  std::size_t thread_count() const;

 private:
  void worker();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_gone_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Runs `fn` on the pool and resumes the caller on its own executor with the result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "return a value (for example Status) from blocking jobs");
  auto executor = co_await boost::asio::this_coro::executor;
  auto initiate = [&pool, executor](auto handler, F job) {
    // std::function needs a copyable target: the handler is shared instead.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    pool.post([shared, job = std::move(job), executor]() mutable {
      std::exception_ptr failure;
      std::optional<R> result;
      try {
        result.emplace(job());
      } catch (...) {
        failure = std::current_exception();
      }
      boost::asio::post(executor, [shared, failure, result = std::move(result)]() mutable {
        if (failure) {
          (*shared)(failure, R{});
        } else {
          (*shared)(nullptr, std::move(*result));
        }
      });
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      initiate, boost::asio::use_awaitable, std::move(fn));
}

}  // namespace morvi::app
