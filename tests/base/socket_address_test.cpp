// Socket addresses as operators write them: accepted forms, refused forms, and the text form.
#include "base/socket_address.hpp"

#include <gtest/gtest.h>

namespace morvi {
namespace {

// Parses address text and compares the result with its canonical text, then feeds in forms that
// must give no address. The accepted table pairs each input with its expected output, since hex
// case, zero runs and leading zeros in a port are normalised.
TEST(SocketAddress, AcceptedFormsRoundTrip) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0:8443", "0.0.0.0:8443"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:8443", "[::1]:8443"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
      {"[2001:DB8::A]:443", "[2001:db8::a]:443"},
      {"[::ffff:127.0.0.1]:9", "[::ffff:127.0.0.1]:9"},
      {"10.0.0.1:00080", "10.0.0.1:80"},
  };
  for (const auto& [text, expected] : cases) {
    const auto address = SocketAddress::parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(address->to_string(), expected);
  }
  // An IPv4-mapped address stays IPv6: bytes 10 and 11 are 0xff and the four IPv4 bytes start at
  // index 12.
  const auto v6 = SocketAddress::parse("[::ffff:127.0.0.1]:9");
  EXPECT_FALSE(v6->is_v4());
  EXPECT_EQ(v6->bytes()[10], 0xff);
  EXPECT_EQ(v6->bytes()[12], 127);
  EXPECT_EQ(v6->port(), 9);
}

TEST(SocketAddress, HostNamesAndMalformedTextsAreRefused) {
  for (const char* text : {"localhost:8443", "example.com:443", "::1:8443", "[::1]", "[::1]8443", "127.0.0.1",
                           "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+1", "127.0.0.1:123456",
                           "127.1:80", "01.2.3.4:80", "1.2.3.4.5:80", " 1.2.3.4:80", "[fe80::1%1]:80", "[1.2.3.4]:80",
                           ""}) {
    EXPECT_FALSE(SocketAddress::parse(text)) << text;
  }
}

}  // namespace
}  // namespace morvi
