#pragma once
// Blocking file work handed to the process's blocking pool, so no file call runs on an
// event-loop worker. The pool is reached through a post function that start-up supplies
// (the TLS layer knows no pool type); tests may post to any thread.
//
//   Result<Bytes> r = co_await run_blocking_job(post, [&] { return read_file(path); });
//
// A job that throws (a panic) resolves to an error "blocking job failed: ..." instead.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "base/error.hpp"
#include "base/result.hpp"

namespace morvi::net {

using BlockingPost = std::function<void(std::function<void()>)>;

// The message of a failed job (panic, or a pool that dropped it).
inline std::string blocking_job_failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Runs `fn` (returning Result<T>) through `post` and resumes on the caller's executor. A
// job that fails as a whole gives `failure_context` over its failure.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking_job(const BlockingPost& post, F fn,
                                                                  std::string failure_context) {
  using R = std::invoke_result_t<F>;
  auto executor = co_await boost::asio::this_coro::executor;
  auto initiate = [&post, executor](auto handler, F job) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    post([shared, job = std::move(job), executor]() mutable {
      std::exception_ptr failure;
      std::optional<R> result;
      try {
        result.emplace(job());
      } catch (...) {
        failure = std::current_exception();
      }
      // The handler must die on the caller's executor: this thread keeps no reference.
      boost::asio::post(executor, [shared = std::move(shared), failure, result = std::move(result)]() mutable {
        std::move(*shared)(failure, std::move(result));
      });
    });
  };
  std::optional<R> out;
  try {
    out = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                               void(std::exception_ptr, std::optional<R>)>(
        initiate, boost::asio::use_awaitable, std::move(fn));
  } catch (...) {
    co_return R(fail(Error(blocking_job_failure_text(std::current_exception())).context(failure_context)));
  }
  co_return std::move(*out);
}

}  // namespace morvi::net
