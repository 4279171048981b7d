#pragma once
// Which of the client's TLS 1.3 key shares the server answers, by the server's order of
// preference rather than the client's. Pure: works on the raw ClientHello extension bodies,
// knows nothing of OpenSSL or sockets, so it can be fed any bytes.

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"

namespace morvi::tls {

// `key_share` and `supported_groups` are the bodies of the ClientHello's key_share (51) and
// supported_groups (10) extensions, without their 4-byte extension header; an absent
// extension is an empty view. `server_preference` lists the server's groups, most preferred
// first.
//
// Returns the group, among those the client sent a share for, that comes first in
// `server_preference`. Shares are only considered up to the first one whose group the
// client left out of supported_groups: the handshake is refused at that share whatever is
// chosen, so nothing after it can be used.
//
// Returns nothing when the client sent no share the server can use (the handshake then asks
// again with a HelloRetryRequest, or fails) and when either body is malformed: a list
// length that does not match the body, a truncated entry, an empty share, an empty or
// odd-length group list. The TLS library refuses those with its own alert.
std::optional<std::uint16_t> choose_key_share_group(ByteView key_share, ByteView supported_groups,
                                                    std::span<const std::uint16_t> server_preference);

}  // namespace morvi::tls
