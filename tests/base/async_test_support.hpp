#pragma once
// Small helpers for tests of coroutine code: run a coroutine to completion on a fresh
// io_context with a given number of threads, and yield to the scheduler.

#include <future>
#include <boost/asio/detached.hpp>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace morvi::testing {

namespace asio = boost::asio;

// Runs make() (returning an awaitable) on `threads` threads until the io_context runs out of
// work; returns its result or rethrows its exception.
template <class Make>
auto run_async(Make&& make, int threads = 1) {
  asio::io_context io(threads);
  auto future = asio::co_spawn(io, std::forward<Make>(make)(), asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) {
    pool.emplace_back([&io] { io.run(); });
  }
  io.run();
  for (auto& t : pool) {
    t.join();
  }
  return future.get();
}

// Lets every other ready task run once.
inline asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace morvi::testing
