#pragma once
// Binding the client listener: address reuse on (a restart must not wait for old
// connections in TIME_WAIT), the kernel's backlog of pending connections, and a small bound
// on the unsent bytes the kernel holds for each accepted socket. A failure names the address,
// with the operating system's error as its cause.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/result.hpp"
#include "base/socket_address.hpp"

namespace morvi::net {

inline constexpr int kListenBacklog = 1024;
// Ports below this one need privilege to bind.
inline constexpr std::uint16_t kFirstUnprivilegedPort = 1024;

// The unsent bytes (written, not yet sent) at which an accepted socket stops taking writes;
// it reports writability again once they fall below half of it. Without a bound the send
// buffer autotunes to megabytes and Linux reports writability only when a third of it is
// free: a client reading at 100 KB/s then sees no write for over ten seconds, and the frames
// waiting for room in its queue meet their deadline although it reads all along. With it,
// room comes in steps of about 64 KiB (a few TLS records), bytes in flight stay bounded by
// the congestion window alone (a capped SO_SNDBUF would bound them too, and with them the
// throughput of a distant fast reader), and a cut connection leaves little behind in the
// kernel. Set on the listener, accepted sockets inherit it: no call per connection.
inline constexpr int kUnsentLowWater = 131072;

boost::asio::ip::tcp::endpoint to_endpoint(const SocketAddress& address);

// For a bind of `port` refused for want of privilege (EACCES or EPERM below 1024): ": ports
// below 1024 need root or the CAP_NET_BIND_SERVICE capability (...)", saying how a service user
// gets to bind it. Empty for any other failure.
std::string privileged_port_hint(std::uint16_t port, int errno_value);

// "cannot bind the client listener to {address}" and any privileged_port_hint, over the system
// error.
Error listener_bind_error(const SocketAddress& address, int errno_value);

Result<boost::asio::ip::tcp::acceptor> bind_tcp_listener(const boost::asio::any_io_executor& executor,
                                                         const SocketAddress& address);

}  // namespace morvi::net
