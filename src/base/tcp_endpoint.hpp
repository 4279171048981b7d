#pragma once
// Runtime address vocabulary: Asio's TCP endpoint and IP address, without pulling the
// whole socket layer (boost/asio/ip/tcp.hpp) into every header that only names an address.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>

namespace boost::asio::ip {
class tcp;
}  // namespace boost::asio::ip

namespace morvi {

using IpAddress = boost::asio::ip::address;
// An IP address with a port (and, for IPv6, a scope id); the same type as
// boost::asio::ip::tcp::endpoint.
using TcpEndpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>;

}  // namespace morvi
