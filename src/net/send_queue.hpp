#pragma once
// What the kernel still holds of the bytes written to a TCP socket.

#include <cstdint>
#include <optional>

namespace morvi::net {

// The bytes written to the socket `fd` that its peer has not acknowledged yet (SIOCOUTQ),
// a FIN already queued counting as one; none when the socket cannot say.
std::optional<std::uint64_t> unacknowledged_bytes(int fd);

}  // namespace morvi::net
