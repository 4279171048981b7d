/*
 * Opens a listening TCP socket on a given address and reports a failure as an error that names the
 * address. One error code runs through the setup: once a step sets it, the later steps are
 * skipped, so the error reported is that of the step that failed first.
 */
#include "net/tcp_listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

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

std::string privileged_port_hint(std::uint16_t port, int errno_value) {
  // EACCES on port 443 gets the hint; EADDRINUSE on 443 or EACCES on 8080 gives an empty string,
  // which callers can append as it is.
  if ((errno_value != EACCES && errno_value != EPERM) || port >= kFirstUnprivilegedPort) return {};
  return ": ports below 1024 need root or the CAP_NET_BIND_SERVICE capability (as a service user: "
         "AmbientCapabilities=CAP_NET_BIND_SERVICE in its systemd unit, or setcap cap_net_bind_service=+ep on the "
         "binary)";
}

Error listener_bind_error(const SocketAddress& address, int errno_value) {
  return os_error(errno_value)
      .context("cannot bind the client listener to " + address.to_string() +
               privileged_port_hint(address.port(), errno_value));
}

Result<asio::ip::tcp::acceptor> bind_tcp_listener(const asio::any_io_executor& executor,
                                                  const SocketAddress& address) {
  const asio::ip::tcp::endpoint endpoint = to_endpoint(address);
  asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Has to precede bind, which is where the kernel decides whether the address is still taken.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // A kernel without the option (before 3.12) buffers as it likes: the server still works.
  if (!ec) {
    (void)::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLowWater,
                       sizeof kUnsentLowWater);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return fail(listener_bind_error(address, ec.value()));
  return acceptor;
}

}  // namespace morvi::net
