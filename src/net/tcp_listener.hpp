#pragma once
// Binding the client listener: address reuse on (a restart must not wait for old
// connections in TIME_WAIT), the kernel's backlog of pending connections. The error is the
// operating system's, without added context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "base/socket_address.hpp"

namespace morvi::net {

inline constexpr int kListenBacklog = 1024;

boost::asio::ip::tcp::endpoint to_endpoint(const SocketAddress& address);

Result<boost::asio::ip::tcp::acceptor> bind_tcp_listener(const boost::asio::any_io_executor& executor,
                                                         const SocketAddress& address);

}  // namespace morvi::net
