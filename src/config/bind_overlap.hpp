#pragma once
// Whether two listeners of this process would fight over one port: the same port (not 0,
// which the kernel makes distinct) on addresses one of which covers the other. A wildcard
// covers its family: 0.0.0.0 every IPv4 address, :: every address of both families (an IPv6
// socket on :: also takes IPv4 unless the host made IPv6 sockets IPv6-only, so it is counted
// as taking both). An IPv4-mapped IPv6 address is the IPv4 address it maps.

#include "base/socket_address.hpp"

namespace morvi::config {

bool binds_overlap(const SocketAddress& a, const SocketAddress& b);

}  // namespace morvi::config
