/*
 * Routes a decoded frame by the alternative its body holds: signaling, relay and control payloads
 * are moved into the awaited handler from the session context, and what remains is served here as
 * keepalive. A Pong updates the client's entry in the map, while a Ping goes back out as a Pong
 * through the outbox of that entry. The map is reached by ClientId at each use, so a client
 * removed in the meantime is simply not found.
 */
#include "sessions/frame_dispatch.hpp"

#include <chrono>

#include "base/log.hpp"
#include "sessions/log_tags.hpp"

namespace morvi::sessions {

namespace asio = boost::asio;

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time, so it is cut to 0.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Result<void, SendError> reply_to_client(ClientsMap& clients, const ClientId& client_id,
                                        const protocol::UnifiedFrame& frame) {
  // Encoding under the entry's read lock keeps the order of each sender's sends.
  auto sent = clients.with_shared(client_id, [&](const ClientHandle& handle) {
    return try_send_own_frame(*handle.outbound.outbox, frame.encode());
  });
  // Two results are nested: the outer one is empty when the map has no such client, the inner one
  // is the outcome of the send.
  if (!sent) return {};
  return std::move(*sent);
}

asio::awaitable<HandlerResult> dispatch_frame(const SessionContext& context, ClientId client_id,
                                              protocol::UnifiedFrame frame) {
  if (auto* message = std::get_if<protocol::SignalingMessage>(&frame.body)) {
    co_return co_await context.handlers.signaling(client_id, std::move(*message));
  }
  if (auto* packet = std::get_if<protocol::RelayPacket>(&frame.body)) {
    co_return co_await context.handlers.relay(client_id, std::move(*packet));
  }
  if (auto* control = std::get_if<protocol::ControlMessage>(&frame.body)) {
    co_return co_await context.handlers.control(client_id, std::move(*control));
  }
  // std::get throws on any other alternative, so a new kind of frame needs its own branch above
  // this line.
  co_return serve_keepalive(context, client_id, std::get<protocol::KeepaliveMessage>(frame.body));
}

HandlerResult serve_keepalive(const SessionContext& context, const ClientId& client_id,
                              const protocol::KeepaliveMessage& keepalive) {
  if (std::holds_alternative<protocol::keepalive::Pong>(keepalive)) {
    context.tables->clients.with(client_id, [&](ClientHandle& handle) {
      handle.last_pong = MonotonicClock::now();
      // With no Ping outstanding, the next keepalive_step answers QueuePing; left set, the
      // answered Ping would run into the time limit.
      handle.ping_sent_at.reset();
      MORVI_LOG_TRACE(log_target::kSignaling, "Received pong from {}, connection is alive", log_tag_id(client_id));
    });
    return HandlerResult();
  }
  const auto& ping = std::get<protocol::keepalive::Ping>(keepalive);
  const protocol::UnifiedFrame pong{protocol::KeepaliveMessage{protocol::keepalive::Pong{ping.time, unix_now_secs()}}};
  auto sent = reply_to_client(context.tables->clients, client_id, pong);
  if (!sent) return fail(Error(std::string(send_error_text(sent.error()))));
  return HandlerResult();
}

}  // namespace morvi::sessions
