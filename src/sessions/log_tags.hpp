#pragma once
// What ids, keys and client addresses look like in log lines. An id or byte string is
// written as a short tag (the first 4 bytes of BLAKE3 keyed with the process's log key, as
// 8 lower-case hex digits): stable within one run, unlinkable across runs. A client
// address is written only when the operator switched log_client_ips on; otherwise it reads
// "<redacted>". None of these fails.

#include <optional>
#include <string>

#include "base/blake3_hash.hpp"
#include "base/bytes.hpp"
#include "base/tcp_endpoint.hpp"

namespace morvi::sessions {

// Tag of a 16-byte id (a ClientId or CircuitId).
std::string log_tag_id(const ByteArray<16>& id);
// Tag of any byte string, the empty one included; equals log_tag_id for the same 16 bytes.
std::string log_tag_bytes(ByteView data);
// The same tag under a given key.
std::string log_tag_with_key(const Blake3Key& log_key, ByteView data);

// The process-wide switch behind display_client_ip, set once at start-up from
// [server.logging] log_client_ips (off until then).
void set_log_client_ips(bool enabled);

// "192.0.2.7:50000", "[2001:db8::1]:443" (with "%" and the numeric scope id when one is
// set) when the switch is on, else "<redacted>".
std::string display_client_ip(const TcpEndpoint& address);

// A connection in its log lines: display_client_ip of the socket peer or, behind a PROXY front
// end (`client`, from the header, other than the peer), of the client the relay serves,
// followed by " via front end " and the front end's address and port, as its own log shows
// the same connection. Only "<redacted>" while the switch is off.
std::string display_connection_peer(const TcpEndpoint& peer, const std::optional<TcpEndpoint>& client);

}  // namespace morvi::sessions
