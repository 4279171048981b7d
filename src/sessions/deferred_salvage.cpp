/*
 * Races the writer's done token against a timer, then passes the unsent items and the receiver to
 * the salvage handler, with the identity they belong to.
 */
#include "sessions/deferred_salvage.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvi::sessions {

boost::asio::awaitable<void> deferred_salvage_task(decltype(SessionHandlers::salvage) salvage, IdentityKey identity,
                                                   WriterJoinView writer, std::chrono::nanoseconds wait) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!writer.done.is_cancelled()) {
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor);
    limit.expires_after(wait);
    co_await (writer.done.wait() || limit.async_wait(boost::asio::use_awaitable));
  }
  // The timer may have won the race, so the token is read again: the outcome is taken only from a
  // writer that has ended, and an empty callback is never called.
  if (!writer.done.is_cancelled() || !writer.take_outcome || !salvage) co_return;
  std::optional<WriterOutcome> outcome = writer.take_outcome();
  writer = {};  // the writer's handle is released before the salvage runs
  if (!outcome) co_return;
  co_await salvage(identity, std::move(outcome->unsent), std::move(outcome->receiver));
}

}  // namespace morvi::sessions
