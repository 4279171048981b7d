#pragma once
// The JSON signaling handler: every SignalingMessage a registered client sends ends here. It
// applies the checks every message passes (timestamp window, hello/publish rate limit,
// payload validation), then answers "ping", runs the hello handshake, accepts or refuses
// "publish_key_bundle", gives the fixed answers of the legacy requests, and ignores the rest.

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "protocol/signaling_message.hpp"
#include "signaling/key_auth.hpp"
#include "signaling/signaling_context.hpp"

namespace morvi::signaling {

// Success, or "Invalid timestamp" / a reply that could not be queued (the session logs it at
// DEBUG and reads on). Refusals that end the connection succeed: they act through the
// record's closing flag and a queued Close.
boost::asio::awaitable<Result<void, Error>> handle_signaling_text(SignalingContext& ctx, ClientId client,
                                                                  protocol::SignalingMessage message);

// Counts "key_auth", marks the connection closing, clears its challenge, and queues an
// AuthenticationFailed error with `text` followed by a Close. Nothing when unregistered.
void fail_key_auth(sessions::ClientsMap& clients, const ClientId& client, std::string_view text);

// Queues `frame` and then a Close without code or reason, as the connection's answer to what
// it sent (its own frames); both outcomes are ignored.
void send_then_close(const sessions::OutboundSender& sender, protocol::WsMessage frame);

// Encodes the message as a Signaling frame and queues it without waiting, as the connection's
// answer to a request it sent (its own frame: a queue full of what others sent it does not
// refuse it); an unregistered connection is no error.
Result<void, Error> send_signaling_to_client(sessions::ClientsMap& clients, const ClientId& client,
                                             const protocol::SignalingMessage& message);

// Writes the identity-index entry of an accepted publish, but only while the connection is
// registered: a connection that left the clients map meanwhile (its teardown already ran)
// must not leave an entry naming it behind.
void index_published_identity(SignalingContext& ctx, const IdentityTag& tag, const ClientId& client);

}  // namespace morvi::signaling
