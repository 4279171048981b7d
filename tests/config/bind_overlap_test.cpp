// Two listeners overlap when the kernel would refuse the second bind: one port on addresses
// one of which covers the other (checked by hand against Linux's rules for listening sockets
// with SO_REUSEADDR, IPv6 sockets taking IPv4 too).
#include "config/bind_overlap.hpp"

#include <gtest/gtest.h>

namespace morvi::config {
namespace {

TEST(BindOverlap, SamePortOnCoveringAddresses) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  };
  const Case cases[] = {
      {"127.0.0.1:9090", "127.0.0.1:9090", true},
      {"127.0.0.1:9090", "127.0.0.1:9091", false},
      {"127.0.0.1:9090", "127.0.0.2:9090", false},
      {"0.0.0.0:9090", "127.0.0.1:9090", true},
      {"127.0.0.1:9090", "0.0.0.0:9090", true},
      {"0.0.0.0:9090", "0.0.0.0:9090", true},
      {"0.0.0.0:9090", "[::1]:9090", false},
      {"[::]:9090", "127.0.0.1:9090", true},
      {"127.0.0.1:9090", "[::]:9090", true},
      {"[::]:9090", "[::1]:9090", true},
      {"[::1]:9090", "[::1]:9090", true},
      {"[::1]:9090", "127.0.0.1:9090", false},
      {"[::1]:9090", "[2001:db8::1]:9090", false},
      {"[::ffff:127.0.0.1]:9090", "127.0.0.1:9090", true},
      {"[::ffff:127.0.0.1]:9090", "0.0.0.0:9090", true},
      {"[::ffff:127.0.0.1]:9090", "127.0.0.2:9090", false},
      {"[::ffff:0.0.0.0]:9090", "127.0.0.1:9090", true},
      // Port 0 is a port of the kernel's choosing, a different one for each listener.
      {"127.0.0.1:0", "127.0.0.1:0", false},
      {"0.0.0.0:0", "127.0.0.1:0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(binds_overlap(*SocketAddress::parse(c.a), *SocketAddress::parse(c.b)), c.overlap);
  }
}

}  // namespace
}  // namespace morvi::config
