// Relay packets: layout, flag masking, the three failures with their log lines, and the
// HMAC tag against vectors computed by Python's hmac module (tests/data).
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "protocol/relay_packet.hpp"
#include "tests/support/wire_bytes.hpp"
#include "tests/support/test_paths.hpp"

namespace morvi::protocol {
namespace {

using log::CaptureForTest;
using log::Level;
using test::filled;
using test::filled_array;
using test::WireBytes;

// The fixed part is 16 + 1 + 1 + 16 + 8 = 42 bytes. The length is written as given, whatever
// payload the caller adds, which lets tests declare more or less than they supply.
Bytes header(std::uint8_t kind, std::uint8_t flags, std::uint64_t length) {
  return WireBytes().fill(16, 0xC1).u8(kind).u8(flags).fill(16, 0x7A).le64(length);
}

// Flags 0x8F pass through the decode mask unchanged; with a masked-out bit set, the encoded bytes
// could not equal the input.
TEST(RelayPacket, DecodesLayoutAndReencodesExactly) {
  const Bytes wire = WireBytes().raw(header(0x42, 0x8F, 5)).raw({1, 2, 3, 4, 5});
  auto packet = RelayPacket::decode(wire);
  ASSERT_TRUE(packet) << packet.error().to_string();
  EXPECT_EQ(packet->circuit_id, filled_array<16>(0xC1));
  EXPECT_EQ(packet->kind, 0x42);
  EXPECT_EQ(packet->flags, 0x8F);
  EXPECT_EQ(packet->auth_tag, filled_array<16>(0x7A));
  EXPECT_EQ(packet->payload, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(packet->payload.capacity(), 5u);
  EXPECT_EQ(packet->encode(), wire);
  EXPECT_EQ(packet->encoded_size(), wire.size());

  // encode_to appends and leaves the frame byte that is already there.
  Bytes framed{0x02};
  packet->encode_to(framed);
  EXPECT_EQ(framed, WireBytes().u8(0x02).raw(wire).bytes());
}

TEST(RelayPacket, EmptyPayloadAndTrailingBytes) {
  auto empty = RelayPacket::decode(header(0, 0, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());

  // Eleven bytes follow the header but the length says 10, so the last one, 0x99, belongs to no
  // field and is missing from the encoded packet.
  const Bytes eleven = WireBytes().raw(header(9, 1, 10)).fill(10, 0xEE).u8(0x99);
  auto packet = RelayPacket::decode(eleven);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->payload, filled(10, 0xEE));
  EXPECT_EQ(packet->encode(), Bytes(eleven.begin(), eleven.end() - 1));
}

TEST(RelayPacket, FlagsAreMaskedOnDecodeOnly) {
  // Decoding keeps the bits of 0x8F and clears 0x70. For example 0xC4 is 1100 0100, and without
  // bit 6 it becomes 1000 0100, or 0x84.
  const struct {
    std::uint8_t in, out;
  } cases[] = {{0xFF, 0x8F}, {0x70, 0x00}, {0x10, 0x00}, {0x81, 0x81}, {0x0F, 0x0F}, {0xC4, 0x84}};
  for (const auto& c : cases) {
    auto packet = RelayPacket::decode(header(0xFF, c.in, 0));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->flags, c.out) << int(c.in);
    EXPECT_EQ(packet->kind, 0xFF);
  }
  RelayPacket raw;
  raw.flags = 0x70;
  // Offset 17 is the flags byte: 16 bytes of circuit id and one of kind come first.
  EXPECT_EQ(raw.encode()[17], 0x70);  // encoding writes flags as stored
}

TEST(RelayPacket, FailureTextsAndLogLines) {
  CaptureForTest capture;
  const Bytes short41(41, 0);
  auto too_short = RelayPacket::decode(short41);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().to_string(), "Data too short: 41 bytes, need at least 42");
  EXPECT_TRUE(capture.contains(Level::Trace, "RelayPacket::decode called"));
  EXPECT_TRUE(capture.contains(Level::Debug, "RelayPacket decode failed: data too short"));
  EXPECT_EQ(RelayPacket::decode({}).error().to_string(), "Data too short: 0 bytes, need at least 42");

  // Records are cleared between cases so that a line from an earlier failure cannot satisfy a
  // later check.
  capture.clear();
  const Bytes nine = WireBytes().raw(header(0, 0, 10)).fill(9, 1);
  auto truncated = RelayPacket::decode(nine);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().to_string(), "Payload truncated: have 9 bytes, need 10 for payload");
  EXPECT_TRUE(capture.contains(Level::Debug, "RelayPacket decode failed: payload truncated"));

  capture.clear();
  // Header size plus declared length is 42 + (2^64 - 1), which does not fit in 64 bits and must be
  // caught before it is compared with the input size.
  auto overflow = RelayPacket::decode(header(0, 0, std::numeric_limits<std::uint64_t>::max()));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().to_string(), "Payload length overflows");
  // The overflow has no log line of its own.
  for (const auto& r : capture.records()) EXPECT_EQ(r.message, "RelayPacket::decode called");

  // Here the sum is exactly 2^64 - 1, the largest that fits, so the packet gets past the overflow
  // check and fails as truncated.
  auto just_fits = RelayPacket::decode(header(0, 0, std::numeric_limits<std::uint64_t>::max() - 42));
  ASSERT_FALSE(just_fits);
  EXPECT_EQ(just_fits.error().to_string(), "Payload truncated: have 0 bytes, need 18446744073709551573 for payload");

  capture.clear();
  ASSERT_TRUE(RelayPacket::decode(header(0, 0, 0)));
  EXPECT_TRUE(capture.contains(Level::Trace, "RelayPacket decoded"));
  for (const auto& r : capture.records()) EXPECT_EQ(r.target, log_target::kRelay);
}

TEST(RelayPacket, EveryCutOfAPacketFails) {
  const Bytes wire = WireBytes().raw(header(1, 2, 20)).fill(20, 0x55);
  for (std::size_t n = 0; n < wire.size(); ++n) {
    auto r = RelayPacket::decode(ByteView(wire).first(n));
    ASSERT_FALSE(r) << n;
    // The packet is 62 bytes long. Cuts below 42 lack part of the header; from 42 to 61 the header
    // is whole and the payload has n - 42 bytes, so a cut at 50 reports 8.
    const std::string expected = n < 42 ? "Data too short: " + std::to_string(n) + " bytes, need at least 42"
                                        : "Payload truncated: have " + std::to_string(n - 42) + " bytes, need 20 for payload";
    EXPECT_EQ(r.error().to_string(), expected);
  }
}

struct TagVector {
  RelayKey key;
  ByteArray<16> circuit_id;
  Bytes payload;
  ByteArray<32> tag;
};

// Each record is four fields separated by whitespace. An empty payload is written as "-", since
// stream extraction would skip an empty field and shift the rest. A file that cannot be opened
// gives an empty list, which the count check in MatchesPythonHmac turns into a failure.
std::vector<TagVector> load_tag_vectors() {
  std::ifstream in(std::string(MORVI_TEST_DATA) + "/relay_auth_tag_vectors.txt");
  std::vector<TagVector> out;
  std::string key, cid, payload, tag;
  while (in >> key >> cid >> payload >> tag) {
    TagVector v{*from_hex_fixed<32>(key), *from_hex_fixed<16>(cid),
                payload == "-" ? Bytes{} : *from_hex(payload), *from_hex_fixed<32>(tag)};
    out.push_back(std::move(v));
  }
  return out;
}

TEST(RelayAuthTag, MatchesPythonHmac) {
  const auto vectors = load_tag_vectors();
  ASSERT_EQ(vectors.size(), 7u);
  for (const auto& v : vectors) {
    // Comparing hex text makes a mismatch readable in the output. The short tag must be the first
    // 16 bytes of the full 32-byte one.
    EXPECT_EQ(to_hex(relay_auth_tag(v.key, v.circuit_id, v.payload)), to_hex(v.tag)) << v.payload.size();
    RelayTag first16{};
    std::copy_n(v.tag.begin(), 16, first16.begin());
    EXPECT_EQ(relay_auth_tag16(v.key, v.circuit_id, v.payload), first16);
  }
}

TEST(RelayAuthTag, CoversCircuitIdAndPayloadButNotKindOrFlags) {
  // The chosen vector needs a payload of at least one byte, because its last byte is altered
  // below.
  const auto v = load_tag_vectors().at(4);
  RelayPacket packet;
  packet.circuit_id = v.circuit_id;
  packet.payload = v.payload;
  packet.kind = 1;
  packet.flags = 0x80;
  std::copy_n(v.tag.begin(), 16, packet.auth_tag.begin());
  EXPECT_TRUE(relay_tag_matches(v.key, packet));

  // The tag is left as it was, so a match here means that neither field enters the HMAC.
  packet.kind = 0xEE;
  packet.flags = 0x0F;
  EXPECT_TRUE(relay_tag_matches(v.key, packet));

  // First and last tag byte, so a comparison that skips either end is noticed.
  for (std::size_t i : {std::size_t{0}, std::size_t{15}}) {
    RelayPacket changed = packet;
    changed.auth_tag[i] ^= 0x01;
    EXPECT_FALSE(relay_tag_matches(v.key, changed)) << "tag byte " << i;
  }
  // Each copy differs from the matching packet in a single bit, which ties the mismatch to that
  // one input.
  RelayPacket other_circuit = packet;
  other_circuit.circuit_id[7] ^= 0x80;
  EXPECT_FALSE(relay_tag_matches(v.key, other_circuit));
  RelayPacket other_payload = packet;
  other_payload.payload.back() ^= 0x01;
  EXPECT_FALSE(relay_tag_matches(v.key, other_payload));
  RelayKey other_key = v.key;
  other_key[31] ^= 0x01;
  EXPECT_FALSE(relay_tag_matches(other_key, packet));
}

}  // namespace
}  // namespace morvi::protocol
