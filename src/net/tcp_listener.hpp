#pragma once
// Binding the client listener: address reuse on (a restart must not wait for old
// connections in TIME_WAIT), the kernel's backlog of pending connections. A failure names
// the address, with the operating system's error as its cause.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "base/socket_address.hpp"

namespace morvi::net {

inline constexpr int kListenBacklog = 1024;
// Ports below this one need privilege to bind.
inline constexpr std::uint16_t kFirstUnprivilegedPort = 1024;

boost::asio::ip::tcp::endpoint to_endpoint(const SocketAddress& address);

// "cannot bind the client listener to {address}" over the system error; a refused port below
// 1024 also says how a service user gets to bind it.
Error listener_bind_error(const SocketAddress& address, int errno_value);

Result<boost::asio::ip::tcp::acceptor> bind_tcp_listener(const boost::asio::any_io_executor& executor,
                                                         const SocketAddress& address);

}  // namespace morvi::net
