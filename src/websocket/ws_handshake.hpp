#pragma once
// The server side of the WebSocket opening handshake (RFC 6455 section 4.2) over a request
// head that routing has already read: no subprotocols, no extensions, and no header of our
// own beyond what the protocol needs (in particular no Server header).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace morvi::websocket {

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key: base64 of SHA-1 over the key and
// the protocol's fixed GUID.
std::string websocket_accept_key(std::string_view client_key);

struct WsHandshake {
  std::string response;   // the bytes to write: 101 on success, 400 on refusal
  std::size_t head_size;  // request bytes up to and including the blank line
};

// Checks an upgrade request head (an HTTP/1.1 GET with Upgrade: websocket, Connection:
// upgrade, a Sec-WebSocket-Key of 16 bytes in base64 and Sec-WebSocket-Version 13) and
// builds the 101 answer. A refusal carries the 400 answer to write and the reason, as
// "WebSocket handshake failed: {reason}".
struct WsHandshakeRefusal {
  std::string response;
  std::string reason;
};
Result<WsHandshake, WsHandshakeRefusal> websocket_server_handshake(std::string_view head);

}  // namespace morvi::websocket
