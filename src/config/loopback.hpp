#pragma once
// The one definition of a loopback socket address: IPv4 127.0.0.0/8, IPv6 ::1, and
// IPv4-mapped ::ffff:127.0.0.0/104. The port does not matter.

#include "base/socket_address.hpp"

namespace morvi::config {

bool is_loopback_addr(const SocketAddress& address);

}  // namespace morvi::config
