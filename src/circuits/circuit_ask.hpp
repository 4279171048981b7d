#pragma once
// The CircuitAsk branch of the control handler: one client asks for a pair with one peer
// identity. At most one ask waits per unordered pair of identities; when the peer asks in
// turn the two meet and the pair is created; a member of an existing pair that asks again
// naming its own side resumes the pair on its new connection, any other ask between the two
// ends the pair and starts afresh. Every step between two identities runs under their pair
// lock.

#include <boost/asio/awaitable.hpp>

#include "circuits/circuit_context.hpp"

namespace morvi::circuits {

inline constexpr const char* kSelfAsk = "cannot ask for a circuit with yourself";

// `ask` has passed validation; the first-ask work has run.
boost::asio::awaitable<void> handle_circuit_ask(CircuitContext& ctx, ClientId asker, protocol::control::CircuitAsk ask);

// The 1248-byte block an ask keeps of its ephemeral material: signature, then ML-KEM key.
Bytes ephemeral_block(ByteView signature, ByteView kem_key);

}  // namespace morvi::circuits
