// Log tags against b3sum under the process's log key, and the address redaction rule.
#include "sessions/log_tags.hpp"

#include <gtest/gtest.h>

#include "sessions/process_keys.hpp"
#include "tests/support/b3sum_oracle.hpp"

namespace morvi::sessions {
namespace {

using testing_support::b3sum_keyed;

TEST(LogTags, AreTheFirstFourBytesOfTheKeyedHash) {
  const Bytes data = {'c', 'i', 'r', 'c', 'u', 'i', 't', 0x00, 0xFF};
  const std::string full = b3sum_keyed(init_log_key(), data);
  ASSERT_FALSE(full.empty()) << "b3sum not available";
  EXPECT_EQ(log_tag_bytes(data), full.substr(0, 8));
  EXPECT_EQ(log_tag_bytes(data), log_tag_bytes(data));
}

TEST(LogTags, IdTagEqualsBytesTagOfTheSameSixteenBytes) {
  ByteArray<16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xC0 + i);
  EXPECT_EQ(log_tag_id(id), log_tag_bytes(id));
  EXPECT_EQ(log_tag_id(id), b3sum_keyed(init_log_key(), id).substr(0, 8));
  ByteArray<16> other = id;
  other[15] ^= 1;
  EXPECT_NE(log_tag_id(other), log_tag_id(id));
}

TEST(LogTags, EmptyInputHasATag) {
  const std::string tag = log_tag_bytes({});
  EXPECT_EQ(tag, b3sum_keyed(init_log_key(), {}).substr(0, 8));
  ASSERT_EQ(tag.size(), 8u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A fixed key shows the exact formatting: lower-case, high nibble first.
TEST(LogTags, WithKeyMatchesB3sum) {
  Blake3Key key{};
  key.fill(0xEE);
  const Bytes data = {1, 2, 3};
  EXPECT_EQ(log_tag_with_key(key, data), b3sum_keyed(key, data).substr(0, 8));
}

class DisplayClientIp : public ::testing::Test {
 protected:
  void TearDown() override { set_log_client_ips(false); }
  static TcpEndpoint endpoint(const char* ip, unsigned short port) {
    return TcpEndpoint(boost::asio::ip::make_address(ip), port);
  }
};

TEST_F(DisplayClientIp, RedactedByDefault) {
  EXPECT_EQ(display_client_ip(endpoint("192.0.2.7", 50000)), "<redacted>");
  EXPECT_EQ(display_client_ip(endpoint("2001:db8::1", 443)), "<redacted>");
}

TEST_F(DisplayClientIp, WrittenWhenSwitchedOn) {
  set_log_client_ips(true);
  EXPECT_EQ(display_client_ip(endpoint("192.0.2.7", 50000)), "192.0.2.7:50000");
  EXPECT_EQ(display_client_ip(endpoint("2001:db8::1", 443)), "[2001:db8::1]:443");
  EXPECT_EQ(display_client_ip(endpoint("::ffff:192.0.2.7", 1)), "[::ffff:192.0.2.7]:1");
  EXPECT_EQ(display_client_ip(endpoint("::1", 0)), "[::1]:0");

  boost::asio::ip::address_v6 scoped = boost::asio::ip::make_address_v6("fe80::1");
  scoped.scope_id(3);
  EXPECT_EQ(display_client_ip(TcpEndpoint(scoped, 8443)), "[fe80::1%3]:8443");

  set_log_client_ips(false);
  EXPECT_EQ(display_client_ip(endpoint("192.0.2.7", 50000)), "<redacted>");
}

// Behind a PROXY front end a connection is logged as the client the header names, with the
// front end's side of the connection beside it; without a front end (or for a header naming
// no client, which leaves the peer as the client) as the peer alone.
TEST_F(DisplayClientIp, AConnectionBehindAFrontEndShowsBothEnds) {
  const TcpEndpoint front_end = endpoint("127.0.0.1", 41234);
  struct Case {
    std::optional<TcpEndpoint> client;
    const char* on;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1:41234"},
      {front_end, "127.0.0.1:41234"},
      {endpoint("198.51.100.23", 50000), "198.51.100.23:50000 via front end 127.0.0.1:41234"},
      {endpoint("2001:db8::17", 443), "[2001:db8::17]:443 via front end 127.0.0.1:41234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on);
    set_log_client_ips(true);
    EXPECT_EQ(display_connection_peer(front_end, c.client), c.on);
    set_log_client_ips(false);
    EXPECT_EQ(display_connection_peer(front_end, c.client), "<redacted>");
  }
}

}  // namespace
}  // namespace morvi::sessions
