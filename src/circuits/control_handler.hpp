#pragma once
// handle_control_message: every binary control message a client sends. Blinded asks must come
// from a connection with a proven identity; every message is checked against the shape rules
// of its variant (a refusal is answered with Error code 0 and the rule's text); asks run the
// first-ask work and then their branch; ClosePair ends the sender's pair. Variants the relay
// does not serve are ignored without a reply. The connection stays open in every case.

#include <boost/asio/awaitable.hpp>

#include "circuits/circuit_context.hpp"
#include "sessions/session_context.hpp"

namespace morvi::circuits {

boost::asio::awaitable<sessions::HandlerResult> handle_control_message(CircuitContext& ctx, ClientId client,
                                                                      protocol::ControlMessage message);

// A member ends the pair that holds `circuit` (either side of it); ignored for an unknown
// side, a non-member, a connection without identity or a close that lost a race.
boost::asio::awaitable<void> handle_close_pair(CircuitContext& ctx, ClientId client, CircuitId circuit);

}  // namespace morvi::circuits
