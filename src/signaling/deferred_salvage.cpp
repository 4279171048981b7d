/*
 * Files the unsent messages of a closed connection after its writer has ended, waiting for that
 * end no longer than `wait`. The writer's outcome gives salvage_unsent_messages both the frames
 * already written and the receiver it drains.
 */
#include "signaling/deferred_salvage.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "signaling/offline_delivery.hpp"

namespace morvi::signaling {

boost::asio::awaitable<void> deferred_salvage_task(std::shared_ptr<void> keep_alive, SignalingContext& ctx,
                                                   sessions::IdentityKey identity, WriterJoinView writer,
                                                   std::chrono::nanoseconds wait) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Whichever finishes first, the writer or the timer, cancels the other; a writer already done
  // skips the timer altogether.
  if (!writer.done.is_cancelled()) {
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor);
    limit.expires_after(wait);
    co_await (writer.done.wait() || limit.async_wait(boost::asio::use_awaitable));
  }
  // The timer may have won, so the signal is read again: an outcome is taken only from a finished
  // writer.
  if (!writer.done.is_cancelled() || !writer.take_outcome) co_return;
  std::optional<sessions::WriterOutcome> outcome = writer.take_outcome();
  writer = {};  // the writer's handle is released before the salvage runs
  if (!outcome) co_return;
  co_await salvage_unsent_messages(ctx, sessions::id_tag(identity), std::move(outcome->unsent),
                                   std::move(outcome->receiver));
  (void)keep_alive;
}

}  // namespace morvi::signaling
