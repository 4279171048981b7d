// The load client's packet frames: unmasked with the key from their own header, they must be
// one final binary WebSocket frame holding the relay packet (or the bare payload) with the
// stamped fields, and, for the relay, a tag equal to OpenSSL's own HMAC-SHA-256.
#include "packet_builder.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace relay_load {
namespace {

constexpr std::array<std::uint8_t, 4> kMask{0x12, 0x9A, 0x00, 0xF7};

std::uint64_t u64_at(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The unmasked data of the single frame in `wire`.
std::vector<std::uint8_t> unmask(const std::vector<std::uint8_t>& wire) {
  EXPECT_EQ(wire[0], 0x82);  // FIN, binary
  EXPECT_EQ(wire[1] & 0x80, 0x80);
  std::size_t n = wire[1] & 0x7F;
  std::size_t at = 2;
  if (n == 126) {
    n = (std::size_t{wire[2]} << 8) | wire[3];
    at = 4;
  }
  EXPECT_EQ(wire.size(), at + 4 + n);
  const std::uint8_t* mask = wire.data() + at;
  std::vector<std::uint8_t> data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = wire[at + 4 + i] ^ mask[i & 3];
  return data;
}

TEST(PacketBuilder, RelayPacketCarriesStampsAndTheLegTag) {
  Leg leg;
  for (std::size_t i = 0; i < 16; ++i) leg.circuit[i] = static_cast<std::uint8_t>(0xC0 + i);
  for (std::size_t i = 0; i < 32; ++i) leg.key[i] = static_cast<std::uint8_t>(i * 7);
  PacketBuilder builder(1024, kMask, leg, /*pair_index=*/0x01020304, /*direction=*/1);
  std::vector<std::uint8_t> wire;
  builder.append(wire, 5, 77);  // a first packet, overwritten in place below
  wire.clear();
  builder.append(wire, /*sequence=*/0x1122334455667788, /*sent_ns=*/0x0A0B0C0D0E0F1011);
  ASSERT_EQ(wire.size(), 4 + 4 + 1 + 42 + 1024u);

  const std::vector<std::uint8_t> d = unmask(wire);
  EXPECT_EQ(d[0], 0x02);  // relay frame
  EXPECT_EQ(0, std::memcmp(d.data() + 1, leg.circuit.data(), 16));
  EXPECT_EQ(u64_at(d.data() + 35), 1024u);  // payload length
  const std::uint8_t* p = d.data() + 43;
  EXPECT_EQ(p[0], 2);
  EXPECT_EQ(p[1], 0x04);
  EXPECT_EQ(p[4], 0x01);
  EXPECT_EQ(p[5], 1);
  EXPECT_EQ(u64_at(p + 9), 0x1122334455667788u);
  EXPECT_EQ(u64_at(p + 17), 0x0A0B0C0D0E0F1011u);
  for (std::size_t i = 25; i < 1024; ++i) ASSERT_EQ(p[i], 0) << i;

  std::vector<std::uint8_t> tagged(leg.circuit.begin(), leg.circuit.end());
  tagged.insert(tagged.end(), p, p + 1024);
  unsigned char mac[32];
  unsigned int mac_size = 0;
  ASSERT_NE(HMAC(EVP_sha256(), leg.key.data(), 32, tagged.data(), tagged.size(), mac, &mac_size), nullptr);
  EXPECT_EQ(0, std::memcmp(d.data() + 19, mac, 16));
}

TEST(PacketBuilder, PairPathPacketIsTheBarePayload) {
  PacketBuilder builder(64, kMask, std::nullopt, /*pair_index=*/9, /*direction=*/0);
  std::vector<std::uint8_t> wire;
  builder.append(wire, 3, 1000);
  builder.append(wire, 4, 2000);
  ASSERT_EQ(wire.size(), 2 * (2 + 4 + 64u));
  const std::vector<std::uint8_t> second(wire.begin() + 70, wire.end());
  const std::vector<std::uint8_t> d = unmask(second);
  ASSERT_EQ(d.size(), 64u);
  EXPECT_EQ(d[0], 2);
  EXPECT_EQ(d[1], 9);
  EXPECT_EQ(d[5], 0);
  EXPECT_EQ(u64_at(d.data() + 9), 4u);
  EXPECT_EQ(u64_at(d.data() + 17), 2000u);
}

}  // namespace
}  // namespace relay_load
