// Keepalive bodies: the 12- and 20-byte layouts, their cuts and the index fault.
#include <gtest/gtest.h>

#include "protocol/keepalive_message.hpp"
#include "tests/support/wire_bytes.hpp"

namespace morvi::protocol {
namespace {

using test::WireBytes;

// Both layouts are a 4-byte index and 8-byte integers: 4 + 8 = 12 for a ping, 4 + 8 + 8 = 20 for a
// pong. The ping's bytes are spelled out singly, so its byte order is checked without relying on
// the le64 helper.
TEST(KeepaliveMessage, PingAndPongLayouts) {
  const Bytes ping = WireBytes().raw({0, 0, 0, 0}).raw({0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE});
  const Bytes pong = WireBytes().raw({1, 0, 0, 0}).le64(1700000000).le64(1700000005);
  const KeepaliveMessage ping_value = keepalive::Ping{0xFEDCBA9876543210ull};
  const KeepaliveMessage pong_value = keepalive::Pong{1700000000, 1700000005};

  EXPECT_EQ(ping.size(), kKeepalivePingSize);
  EXPECT_EQ(pong.size(), kKeepalivePongSize);
  EXPECT_EQ(encode_keepalive_message(ping_value), ping);
  EXPECT_EQ(encode_keepalive_message(pong_value), pong);
  // An initial buffer is kept, and the body is appended to it.
  EXPECT_EQ(encode_keepalive_message(pong_value, Bytes{0x04}), WireBytes().u8(0x04).raw(pong).bytes());

  auto p = decode_keepalive_message(ping);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, ping_value);
  auto q = decode_keepalive_message(pong);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, pong_value);
}

TEST(KeepaliveMessage, CutsAndTrailingBytes) {
  // The three extra bytes serve the last check only. The cut loop ends at the ping size, 12, and
  // so never reaches them.
  const Bytes ping = WireBytes().le32(0).le64(42).raw({0xAA, 0xBB, 0xCC});
  const Bytes pong = WireBytes().le32(1).le64(1).le64(2);
  for (std::size_t n = 0; n < kKeepalivePingSize; ++n) {
    auto r = decode_keepalive_message(ByteView(ping).first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().to_string(), "io error: unexpected end of file") << n;
  }
  for (std::size_t n = 0; n < kKeepalivePongSize; ++n) {
    auto r = decode_keepalive_message(ByteView(pong).first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().to_string(), "io error: unexpected end of file") << n;
  }
  auto extra = decode_keepalive_message(ping);
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, KeepaliveMessage(keepalive::Ping{42}));
}

TEST(KeepaliveMessage, UnknownIndex) {
  for (std::uint32_t index : {2u, 7u, 0xFFFFFFFFu}) {
    // Sixteen bytes follow the index, enough for either layout, so only the index can be at fault.
    // The value 2 is the first one without a variant.
    const Bytes wire = WireBytes().le32(index).le64(0).le64(0);
    auto r = decode_keepalive_message(wire);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid value: integer `" + std::to_string(index) +
                                         "`, expected variant index 0 <= i < 2");
  }
}

}  // namespace
}  // namespace morvi::protocol
