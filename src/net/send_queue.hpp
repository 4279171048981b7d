#pragma once
// What the kernel still holds of the bytes written to a TCP socket.

#include <cstdint>
#include <optional>

namespace morvi::net {

// The bytes written to the socket `fd` that its peer has not acknowledged yet (SIOCOUTQ); none
// when the socket cannot say. `fin_queued`: its sending side is shut, and the kernel counts the
// FIN as one byte more until the peer has it, which is not counted here.
std::optional<std::uint64_t> unacknowledged_bytes(int fd, bool fin_queued);

}  // namespace morvi::net
