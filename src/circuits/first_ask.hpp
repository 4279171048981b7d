#pragma once
// The once-per-connection work of the first circuit or blinded ask after a publish: it sets
// first_ask_done, delivers what was stored for the identity while it was away, and ends the
// identity's blinded pairs whose old connection is gone.

#include <boost/asio/awaitable.hpp>

#include "circuits/circuit_context.hpp"

namespace morvi::circuits {

// Does nothing for an unregistered connection, one without an identity, or after the first
// time. Holds the identity's lock while it takes the stored items (released before they are
// delivered) and, in the membership step, while it waits for blind locks (identity lock,
// then blind lock: the only waiting nesting of the lock tables).
boost::asio::awaitable<void> first_ask_work(CircuitContext& ctx, ClientId client);

}  // namespace morvi::circuits
