#pragma once
// Test helper: a registered connection as the session leaves it after the WebSocket handshake,
// its engine over one end of a socket pair. Called on the event loop the engine is to live on.

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/plain_transport.hpp"
#include "sessions/connection_engine.hpp"
#include "sessions/outbound_queue.hpp"

namespace morvi::testing {

// Starts the engine of client `id` over `fd` and inserts its ClientHandle, first changed by
// `adjust` when given. Returns the handle's sender (its outbox holds the connection's token).
// `watched_fd`, when given, is the descriptor the engine owns and its loop watches (a
// duplicate of `fd`, which the test may then swap for another file); `fd` stays the test's.
inline sessions::OutboundSender start_engine_on_socket(boost::asio::io_context& loop, int fd,
                                                       const sessions::ClientId& id,
                                                       const std::shared_ptr<const sessions::SessionContext>& context,
                                                       const std::function<void(sessions::ClientHandle&)>& adjust = {},
                                                       int watched_fd = -1) {
  boost::asio::ip::tcp::socket socket(loop, boost::asio::ip::tcp::v4(), watched_fd >= 0 ? watched_fd : fd);
  socket.non_blocking(true);
  auto channel = sessions::new_outbound_channel(context->tables->outbound_budget, sessions::SourceKey{});
  auto tracker = sessions::register_outbound_handle(context->tables->buffer_budget, channel.token, sessions::SourceKey{});
  auto engine = sessions::ConnectionEngine::create(sessions::EstablishedConnection{
      .client_id = id,
      .context = context,
      .socket = std::move(socket),
      .transport = net::make_plain_transport(fd),
      .outbox = channel.sender.outbox,
      .cancel = channel.token,
      .tracker = std::move(tracker),
      .early_bytes = {},
      .admission = nullptr,
  });
  sessions::ClientHandle handle(id, TcpEndpoint{}, sessions::SourceKey{}, {}, channel.sender,
                                sessions::MonotonicClock::now());
  if (adjust) adjust(handle);
  context->tables->clients.insert(id, std::move(handle));
  engine->begin();
  return channel.sender;
}

}  // namespace morvi::testing
