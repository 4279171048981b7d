/*
 * Fills the signaling, relay and control slots with coroutines that ignore the client id and end
 * in a failed HandlerResult without awaiting anything. Only the signaling error depends on its
 * input: it quotes the message's type.
 */
#include "tests/support/frame_dispatch_stubs.hpp"

namespace morvi::sessions {

namespace asio = boost::asio;

SessionHandlers placeholder_session_handlers() {
  SessionHandlers handlers;
  handlers.signaling = [](ClientId, protocol::SignalingMessage message) -> asio::awaitable<HandlerResult> {
    co_return fail(Error("no signaling handler for \"" + message.type + "\""));
  };
  handlers.relay = [](ClientId, protocol::RelayPacket) -> asio::awaitable<HandlerResult> {
    co_return fail(Error("no relay routing"));
  };
  handlers.control = [](ClientId, protocol::ControlMessage) -> asio::awaitable<HandlerResult> {
    co_return fail(Error("no control handler"));
  };
  return handlers;
}

}  // namespace morvi::sessions
