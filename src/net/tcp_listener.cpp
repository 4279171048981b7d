#include "net/tcp_listener.hpp"

#include "base/os_error.hpp"

namespace morvi::net {

namespace asio = boost::asio;

asio::ip::tcp::endpoint to_endpoint(const SocketAddress& address) {
  const auto& bytes = address.bytes();
  if (address.is_v4()) {
    asio::ip::address_v4 v4({bytes[0], bytes[1], bytes[2], bytes[3]});
    return {v4, address.port()};
  }
  return {asio::ip::address_v6(bytes), address.port()};
}

Result<asio::ip::tcp::acceptor> bind_tcp_listener(const asio::any_io_executor& executor,
                                                  const SocketAddress& address) {
  const asio::ip::tcp::endpoint endpoint = to_endpoint(address);
  asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return fail(Error(os_error_text(ec.value())));
  return acceptor;
}

}  // namespace morvi::net
