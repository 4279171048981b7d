// SourceKey digests against b3sum over the address bytes built by hand, and the rules that
// choose which address (if any) a connection is accounted to.
#include "sessions/source_key.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "tests/support/b3sum_oracle.hpp"

namespace morvi::sessions {
namespace {

using testing_support::b3sum_keyed;

Blake3Key test_key() {
  Blake3Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x5A ^ i);
  return key;
}

TcpEndpoint at(const char* ip, unsigned short port = 40000) {
  return TcpEndpoint(boost::asio::ip::make_address(ip), port);
}

struct DigestCase {
  const char* address;
  Bytes hashed;  // the bytes the digest covers
};

TEST(SourceKey, DigestsMatchB3sum) {
  const DigestCase cases[] = {
      {"192.0.2.7", {'s', 192, 0, 2, 7}},
      {"::ffff:192.0.2.7", {'s', 192, 0, 2, 7}},
      {"0.0.0.0", {'s', 0, 0, 0, 0}},
      {"2001:db8:abcd:12::1", {'S', 0x20, 0x01, 0x0D, 0xB8, 0xAB, 0xCD}},
      {"::1", {'S', 0, 0, 0, 0, 0, 0}},
      // IPv4-compatible (not mapped) addresses are plain IPv6.
      {"::192.0.2.7", {'S', 0, 0, 0, 0, 0, 0}},
  };
  const Blake3Key key = test_key();
  for (const auto& c : cases) {
    const std::string expected = b3sum_keyed(key, c.hashed);
    ASSERT_FALSE(expected.empty()) << "b3sum not available";
    const SourceKey source = source_key_for_ip(boost::asio::ip::make_address(c.address), key);
    EXPECT_EQ(source.tag, SourceKey::kKeyed) << c.address;
    EXPECT_EQ(to_hex(source.digest), expected) << c.address;
  }
}

TEST(SourceKey, SharingFollowsTheSlash48AndIgnoresPorts) {
  const Blake3Key key = test_key();
  auto of = [&](const char* ip, unsigned short port) { return source_key_for_addr(at(ip, port), std::nullopt, 4, false, key); };
  EXPECT_EQ(of("192.0.2.7", 1), of("::ffff:192.0.2.7", 2));
  EXPECT_EQ(of("2001:db8:abcd:1::1", 1), of("2001:db8:abcd:ffff:ffff::9", 2));
  EXPECT_NE(of("2001:db8:abcd::1", 1), of("2001:db8:abce::1", 1));
  EXPECT_NE(of("192.0.2.7", 1), of("192.0.2.8", 1));
  EXPECT_NE(source_key_for_ip(boost::asio::ip::make_address("192.0.2.7"), key),
            source_key_for_ip(boost::asio::ip::make_address("192.0.2.7"), Blake3Key{}));
}

TEST(SourceKey, ChoosesTheAddressByProxyAndPerIpCap) {
  const Blake3Key key = test_key();
  const auto proxied = boost::asio::ip::make_address("198.51.100.9");
  const SourceKey of_proxied = source_key_for_ip(proxied, key);
  const SourceKey of_peer = source_key_for_ip(boost::asio::ip::make_address("127.0.0.1"), key);

  // No PROXY and no per-address cap: no source, whatever the address.
  EXPECT_EQ(source_key_for_addr(at("192.0.2.7"), std::nullopt, 0, false, key), SourceKey{});
  EXPECT_EQ(source_key_for_addr(at("2001:db8::1"), std::nullopt, 0, false, key).tag, SourceKey::kNoSource);
  // PROXY source wins even with the cap off.
  EXPECT_EQ(source_key_for_addr(at("127.0.0.1"), proxied, 0, true, key), of_proxied);
  EXPECT_EQ(source_key_for_addr(at("127.0.0.1"), proxied, 3, true, key), of_proxied);
  // A PROXY address is not used when the mode is off.
  EXPECT_EQ(source_key_for_addr(at("127.0.0.1"), proxied, 3, false, key), of_peer);
  // PROXY mode without a handed-over address falls back to the peer rules.
  EXPECT_EQ(source_key_for_addr(at("127.0.0.1"), std::nullopt, 3, true, key), of_peer);
  EXPECT_EQ(source_key_for_addr(at("127.0.0.1"), std::nullopt, 0, true, key), SourceKey{});
}

}  // namespace
}  // namespace morvi::sessions
