#pragma once
// A pool of threads for blocking work (file writes, fsync) so that it never stalls the
// event-loop workers. Threads are started on demand, up to a cap, and leave after a spell
// of idleness, so an idle server keeps none.
//
//   Status s = co_await run_blocking(pool, [&] { return save_file(...); });
//
// A job that throws hands the exception to the awaiting coroutine.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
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

namespace morvi::net {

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

// Runs `fn` on the pool and resumes the caller on its own executor with the result (or
// rethrows what `fn` threw). While the job runs, the caller's executor counts it as
// outstanding work, so an io_context with nothing else to do does not return from run()
// and drop the waiting coroutine. The completion is handed back with a post, never run on
// the pool thread, and the pool thread keeps no reference to it afterwards: the coroutine's
// frame is only ever touched from its own executor.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "return a value (for example Status) from blocking jobs");
  auto executor = co_await boost::asio::this_coro::executor;
  auto initiate = [&pool, executor](auto handler, F job) {
    using Handler = decltype(handler);
    // std::function needs a copyable target: handler and job travel in one shared record,
    // which the pool thread gives up (moves on) once the job has run.
    struct Pending {
      Handler handler;
      std::optional<F> job;
      boost::asio::any_io_executor home;  // the caller's executor, counting the job as work
    };
    auto pending = std::make_shared<Pending>(Pending{
        std::move(handler), std::optional<F>(std::move(job)),
        boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked)});
    pool.post([pending]() mutable {
      std::exception_ptr failure;
      std::optional<R> result;
      try {
        result.emplace((*pending->job)());
      } catch (...) {
        failure = std::current_exception();
      }
      pending->job.reset();  // the job's captures end on the thread that used them
      // Posted through an untracked copy: the tracked one travels in `pending` and ends on the
      // caller's executor. A tracked copy dropped here could end after the completion ran and
      // the caller's io_context was gone.
      const auto home = boost::asio::prefer(pending->home, boost::asio::execution::outstanding_work.untracked);
      boost::asio::post(home, [pending = std::move(pending), failure, result = std::move(result)]() mutable {
        Handler handler = std::move(pending->handler);
        pending.reset();
        std::move(handler)(failure, std::move(result));
      });
    });
  };
  // Named first: g++ 12 destroys a non-trivial temporary inside co_await twice.
  auto operation =
      boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
          initiate, boost::asio::use_awaitable, std::move(fn));
  std::optional<R> result = co_await std::move(operation);
  co_return std::move(*result);
}

}  // namespace morvi::net
