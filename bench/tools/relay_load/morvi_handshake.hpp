#pragma once
// How a client of the relay gets from a fresh WebSocket to a relay circuit: "hello",
// "publish_key_bundle" with a signature over the server's challenge and the connection
// binding, then a CircuitAsk from each member for the other, answered by CircuitCreatedV3.

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "leg.hpp"
#include "ws_connection.hpp"

namespace relay_load {

struct PairedLegs {
  Leg a;
  Leg b;
};

// Publishes a fresh identity on each connection and pairs the two. `plaintext_binding` is the
// binding without TLS (from the origin); with TLS each connection's exported one is used.
// Throws std::runtime_error naming the step that failed.
boost::asio::awaitable<PairedLegs> pair_up_morvi(WsConnection& a, WsConnection& b,
                                                 const morvi::Bytes& plaintext_binding);

// The binding a relay without TLS expects for `origin`.
morvi::Bytes plaintext_binding_for(const std::string& origin);

}  // namespace relay_load
