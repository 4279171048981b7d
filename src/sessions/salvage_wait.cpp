/*
 * Races the salvage signal of the sender's outbox against a timer and returns on whichever comes
 * first, without telling the caller which it was.
 */
#include "sessions/salvage_wait.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvi::sessions {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> await_salvage(const OutboundSender& sender, std::chrono::steady_clock::duration limit) {
  const std::optional<CancellationToken> salvaged = sender.outbox->salvage_signal();
  if (!salvaged) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto filed = salvaged->wait();
  auto waited = timer.async_wait(asio::use_awaitable);
  // The operator cancels the losing side and resumes once both have ended.
  co_await (std::move(filed) || std::move(waited));
}

}  // namespace morvi::sessions
