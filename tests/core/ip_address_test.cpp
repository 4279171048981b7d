// IPv4 and IPv6 text forms. Expected compressed forms follow RFC 5952 (checked against
// Python's ipaddress, which agrees except that we write IPv4-mapped addresses dotted).
#include <gtest/gtest.h>

#include "core/ip_address.hpp"

namespace morvi::core {
namespace {

TEST(Ipv4, ParsesStrictDottedDecimalOnly) {
  EXPECT_EQ(parse_ipv4("192.0.2.1"), (Ipv4Octets{192, 0, 2, 1}));
  EXPECT_EQ(parse_ipv4("0.0.0.0"), (Ipv4Octets{0, 0, 0, 0}));
  EXPECT_EQ(parse_ipv4("255.255.255.255"), (Ipv4Octets{255, 255, 255, 255}));
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "01.2.3.4", "1.2.3.04", "1..2.3", "1.2.3.4.",
                          ".1.2.3", "0x7f.0.0.1", "1.2.3.1000", " 1.2.3.4", "1.2.3.-4", "127.1"}) {
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
  }
  EXPECT_EQ(format_ipv4({10, 0, 200, 7}), "10.0.200.7");
}

struct Ipv6Case {
  const char* input;
  const char* formatted;
};

TEST(Ipv6, ParsesAndWritesTheCompressedForm) {
  const Ipv6Case cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays "0"
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},            // the longest run wins
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},                // the first of equal runs wins
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"FE80::ABCD", "fe80::abcd"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"0:1:0:1:0:1:0:1", "0:1:0:1:0:1:0:1"},
      {"1::2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},              // "::" for one group is read, never written
      {"::102:304", "::102:304"},                          // IPv4-compatible: hex, unlike inet_ntop
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},                // IPv4-mapped: dotted
      {"::FFFF:102:304", "::ffff:1.2.3.4"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ipv6(c.input);
    ASSERT_TRUE(parsed) << c.input;
    EXPECT_EQ(format_ipv6(*parsed), c.formatted) << c.input;
    // The written form reads back to the same address.
    EXPECT_EQ(parse_ipv6(format_ipv6(*parsed)), parsed) << c.input;
  }
  const auto loopback = parse_ipv6("::1");
  ASSERT_TRUE(loopback);
  EXPECT_EQ((*loopback)[15], 1);
}

TEST(Ipv6, RefusesMalformedText) {
  for (const char* bad : {"", ":", ":::", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1::2::3", ":1::2", "1::2:",
                          "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "12345::", "g::1", "::1.2.3", "1.2.3.4",
                          "::1.2.3.4:5", "1:2:3:4:5:6:7:1.2.3.4", "fe80::1%eth0", "[::1]", " ::1", "::01.2.3.4"}) {
    EXPECT_FALSE(parse_ipv6(bad)) << bad;
  }
}

}  // namespace
}  // namespace morvi::core
