#pragma once
// The BlindAsk branch of the control handler: two clients holding the same pair token meet
// without naming each other. The first ask waits; the second forms a blinded pair (no
// identities in its row, never resumed), after which the token is spent: every later ask
// with it is answered BlindAskBusy, and a re-ask from one of the pair's own connections also
// ends the pair. All asks for one token run under its blind lock.

#include <boost/asio/awaitable.hpp>

#include "circuits/circuit_context.hpp"

namespace morvi::circuits {

// `ask` has passed the proof-of-publish check and validation; the first-ask work has run.
boost::asio::awaitable<void> handle_blind_ask(CircuitContext& ctx, ClientId asker, protocol::control::BlindAsk ask);

}  // namespace morvi::circuits
