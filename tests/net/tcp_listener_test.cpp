// Binding the client listener: a failure names the address, keeps the system's error as its
// cause, and for a refused port below 1024 says how a service user may bind it.
#include "net/tcp_listener.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cerrno>

namespace morvi::net {
namespace {

namespace asio = boost::asio;

// Port 0 makes the kernel pick a free port, so the test depends on no fixed number. The first
// listener has to stay in scope, because its hold on the port is what makes the second bind fail.
TEST(TcpListener, AnAddressInUseIsNamedWithTheSystemError) {
  asio::io_context io;
  const auto any_port = SocketAddress::parse("127.0.0.1:0");
  ASSERT_TRUE(any_port);
  auto first = bind_tcp_listener(io.get_executor(), *any_port);
  ASSERT_TRUE(first) << first.error().message();
  // The chosen port is read back from the bound socket, since any_port itself still holds 0.
  const std::uint16_t port = first->local_endpoint().port();
  const SocketAddress taken = SocketAddress::v4({127, 0, 0, 1}, port);

  auto second = bind_tcp_listener(io.get_executor(), taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "cannot bind the client listener to 127.0.0.1:" + std::to_string(port));
  // The cause is compared as whole text, including 98, which is the Linux number for EADDRINUSE.
  EXPECT_EQ(second.error().causes(), std::vector<std::string>{"Address already in use (os error 98)"});
}

TEST(TcpListener, APrivilegedPortRefusalSaysHowToBindIt) {
  // The hint starts with a colon because it directly follows the address in the message. The cause
  // list stays the same with or without it.
  const std::string hint =
      ": ports below 1024 need root or the CAP_NET_BIND_SERVICE capability (as a service user: "
      "AmbientCapabilities=CAP_NET_BIND_SERVICE in its systemd unit, or setcap cap_net_bind_service=+ep on the "
      "binary)";
  struct Case {
    const char* address;
    int errno_value;
    std::string message;
    const char* cause;
  };
  // The hint needs both EACCES and a port below 1024. Port 1023 gets it, port 1024 with the same
  // errno does not, and port 80 with EADDRINUSE does not either.
  const Case cases[] = {
      {"0.0.0.0:443", EACCES, "cannot bind the client listener to 0.0.0.0:443" + hint, "Permission denied (os error 13)"},
      {"[::]:1023", EACCES, "cannot bind the client listener to [::]:1023" + hint, "Permission denied (os error 13)"},
      {"0.0.0.0:1024", EACCES, "cannot bind the client listener to 0.0.0.0:1024", "Permission denied (os error 13)"},
      {"[::1]:80", EADDRINUSE, "cannot bind the client listener to [::1]:80", "Address already in use (os error 98)"},
      {"192.0.2.1:8443", EADDRNOTAVAIL, "cannot bind the client listener to 192.0.2.1:8443",
       "Cannot assign requested address (os error 99)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto address = SocketAddress::parse(c.address);
    ASSERT_TRUE(address);
    // The error is built from an errno value without binding anything, so the result does not
    // depend on the rights of the user who runs the tests.
    const Error error = listener_bind_error(*address, c.errno_value);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.causes(), std::vector<std::string>{c.cause});
  }
}

}  // namespace
}  // namespace morvi::net
