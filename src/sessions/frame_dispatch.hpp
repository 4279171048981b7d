#pragma once
// Routes one decoded frame of a client to the code that serves it, and queues frames for a
// connection named by its ClientId. Keepalive frames are served here: a Pong marks the
// connection alive, a Ping is answered with a Pong.

#include <boost/asio/awaitable.hpp>

#include "protocol/unified_frame.hpp"
#include "sessions/client_handle.hpp"
#include "sessions/session_context.hpp"

namespace morvi::sessions {

// Awaits the handler of the frame's kind and returns its result unchanged.
boost::asio::awaitable<HandlerResult> dispatch_frame(const SessionContext& context, ClientId client_id,
                                                     protocol::UnifiedFrame frame);

// A keepalive frame, served at once: a Pong marks the connection alive, a Ping is answered
// with a Pong through the connection's queue.
HandlerResult serve_keepalive(const SessionContext& context, const ClientId& client_id,
                              const protocol::KeepaliveMessage& keepalive);

// Encodes and queues as the connection's reply to a message it read (try_send_own_frame); a
// ClientId not in the map is success (the frame is dropped). Never waits.
Result<void, SendError> reply_to_client(ClientsMap& clients, const ClientId& client_id,
                                        const protocol::UnifiedFrame& frame);

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_now_secs();

}  // namespace morvi::sessions
