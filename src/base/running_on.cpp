/*
 * Asks a type-erased executor whether it is running in this thread by trying each concrete type
 * that running_on lists.
 */
#include "base/running_on.hpp"

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace morvi {

namespace asio = boost::asio;

namespace {

// Empty when `executor` is not an `Executor`.
template <class Executor>
std::optional<bool> running_in(const asio::any_io_executor& executor) {
  // target() matches the exact stored type only, so a strand over an io_context executor is not
  // found as a plain one; hence the separate strand probes.
  if (const auto* target = executor.target<Executor>()) return target->running_in_this_thread();
  return std::nullopt;
}

}  // namespace

bool running_on(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  using PoolExecutor = asio::thread_pool::executor_type;
  // The types differ, so at most one probe holds a value, and a false from it is final.
  for (const std::optional<bool> here :
       {running_in<IoExecutor>(executor), running_in<asio::strand<asio::any_io_executor>>(executor),
        running_in<asio::strand<IoExecutor>>(executor), running_in<PoolExecutor>(executor),
        running_in<asio::strand<PoolExecutor>>(executor)}) {
    if (here) return *here;
  }
  return false;
}

}  // namespace morvi
