// PROXY protocol v2 headers built by hand from the protocol's layout: 12-byte signature,
// version/command byte, family/transport byte, big-endian block length, address block.
#include "app/proxy_header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvi::app {
namespace {

// Checks parse_proxy_header, which judges the bytes it is given, and proxy_header_bytes_needed,
// which tells a reader how many more to fetch. The inputs are mostly put together by the header()
// helpers below. One table pairs accepted headers with the client and size expected, a second
// pairs refused input with its error. The reading tests then hand growing prefixes to
// proxy_header_bytes_needed, to show that reading stops where the header ends and that a refusal
// comes before the block is asked for.
const Bytes kSig = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// The length is a parameter of its own, so a test can announce a block it does not supply, such as
// 217 bytes with an empty block.
Bytes header(std::uint8_t ver_cmd, std::uint8_t family, std::uint16_t length, const Bytes& block) {
  Bytes out = kSig;
  out.push_back(ver_cmd);
  out.push_back(family);
  // High byte first: a length of 217 goes out as 0x00 0xD9.
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length & 0xFF));
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

// Announces the block's true size, for headers whose length field should be honest; the cast keeps
// that size intact up to 65535 bytes.
Bytes header(std::uint8_t ver_cmd, std::uint8_t family, const Bytes& block) {
  return header(ver_cmd, family, static_cast<std::uint16_t>(block.size()), block);
}

// The first argument is taken by value, so the copy can be extended and returned while the
// caller's bytes, often a shared constant, stay as they were.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 192.0.2.7:50000 -> 127.0.0.1:8443
const Bytes kTcp4Block = {192, 0, 2, 7, 127, 0, 0, 1, 0xC3, 0x50, 0x20, 0xFB};
// 2001:db8::1:50000 -> ::1:8443
const Bytes kTcp6Block = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,
                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,
                          0xC3, 0x50, 0x20, 0xFB};
// TLV type 0x04 (NOOP) with 3 bytes of value.
const Bytes kNoopTlv = {0x04, 0x00, 0x03, 0xAA, 0xBB, 0xCC};

struct AcceptCase {
  const char* name;
  Bytes bytes;
  // Empty where the header names no client to use, as with LOCAL or the unspecified family.
  std::optional<std::string> client;  // "address port"
  // Length of the whole header, the 16 fixed bytes included: 16 + 12 = 28 for plain TCP over IPv4,
  // 16 + 36 = 52 over IPv6. Bytes following the header are not counted.
  std::size_t size;
};

std::string address_and_port(const TcpEndpoint& endpoint) {
  return endpoint.address().to_string() + " " + std::to_string(endpoint.port());
}

class ProxyHeaderAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(ProxyHeaderAccepts, ParsesClientAndSize) {
  const auto& c = GetParam();
  auto parsed = parse_proxy_header(c.bytes);
  ASSERT_TRUE(parsed.ok()) << proxy_header_error_text(parsed.error());
  EXPECT_EQ(parsed->size, c.size);
  if (c.client) {
    ASSERT_TRUE(parsed->client.has_value());
    EXPECT_EQ(address_and_port(*parsed->client), *c.client);
  } else {
    EXPECT_FALSE(parsed->client.has_value());
  }
  auto needed = proxy_header_bytes_needed(c.bytes);
  ASSERT_TRUE(needed.ok());
  // The sizes are unsigned, so the comparison keeps the subtraction from wrapping when more than
  // the header is present: the ClientHello row has 33 bytes for a header of 28, and 0 are needed.
  EXPECT_EQ(*needed, c.size >= c.bytes.size() ? c.size - c.bytes.size() : 0u);
}

// The last row sits on the upper limit: 12 address bytes and 204 of padding make a block of 216,
// hence 232 in all, and the refusal table has 217 as the first length too many. In the IPv4-mapped
// row the 20 zero bytes are the destination address and both ports, so port 0 is accepted and the
// address keeps its IPv6 form.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyHeaderAccepts,
    ::testing::Values(
        AcceptCase{"LocalEmpty", header(0x20, 0x00, {}), std::nullopt, 16},
        // LOCAL ignores the family byte, even one that PROXY would refuse.
        AcceptCase{"LocalIgnoresFamilyAndBlock", header(0x20, 0x31, kTcp4Block), std::nullopt, 28},
        AcceptCase{"ProxyUnspecWithBlockSkipped", header(0x21, 0x00, {1, 2, 3, 4, 5}), std::nullopt, 21},
        AcceptCase{"ProxyTcp4", header(0x21, 0x11, kTcp4Block), "192.0.2.7 50000", 28},
        AcceptCase{"ProxyTcp6", header(0x21, 0x21, kTcp6Block), "2001:db8::1 50000", 52},
        AcceptCase{"ProxyTcp6Ipv4Mapped",
                   header(0x21, 0x21, concat({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 51, 100, 9},
                                             Bytes(20, 0))),
                   "::ffff:198.51.100.9 0", 52},
        AcceptCase{"Tcp4WithTlvs", header(0x21, 0x11, concat(kTcp4Block, kNoopTlv)), "192.0.2.7 50000", 34},
        // The bytes after the header belong to TLS and are left alone.
        AcceptCase{"TrailingClientHelloNotConsumed",
                   concat(header(0x21, 0x11, kTcp4Block), {0x16, 0x03, 0x01, 0x02, 0x00}), "192.0.2.7 50000", 28},
        AcceptCase{"LongestBlock216", header(0x21, 0x11, concat(kTcp4Block, Bytes(204, 0))), "192.0.2.7 50000", 232}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefuseCase {
  const char* name;
  Bytes bytes;
  ProxyHeaderError error;
};

class ProxyHeaderRefuses : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(ProxyHeaderRefuses, WithItsError) {
  const auto& c = GetParam();
  auto parsed = parse_proxy_header(c.bytes);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), c.error) << proxy_header_error_text(parsed.error());
}

Bytes tls_client_hello_start() {
  Bytes b = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03};
  // Filled up to 64 bytes, well past the 16 fixed ones, so that a refusal can only come from the
  // content and not from a lack of bytes.
  b.resize(64, 0x5A);
  return b;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Two pairs of rows look alike but differ in cause. Tcp4Block11 announces 11 bytes and carries 11,
// so the block is complete but below the 12 that IPv4 needs; BlockCutShort announces 12 and
// carries 11, so it is truncated. Likewise TenBytes is a correct start of the signature and counts
// as truncated, while a wrong byte in a full signature means there is none.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyHeaderRefuses,
    ::testing::Values(
        RefuseCase{"TlsClientHello", tls_client_hello_start(), ProxyHeaderError::NoSignature},
        RefuseCase{"V1Text", text("PROXY TCP4 192.0.2.7 127.0.0.1 50000 8443\r\n"), ProxyHeaderError::V1Header},
        RefuseCase{"HttpRequest", text("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), ProxyHeaderError::NoSignature},
        RefuseCase{"SignatureOffByOne",
                   [] { auto b = header(0x21, 0x11, kTcp4Block); b[11] = 0x0B; return b; }(),
                   ProxyHeaderError::NoSignature},
        // The signature is checked before anything else, however wrong the rest is.
        RefuseCase{"BadSignatureWinsOverTooLong",
                   [] { auto b = header(0x11, 0x99, 0xFFFF, {}); b[0] = 0; return b; }(),
                   ProxyHeaderError::NoSignature},
        RefuseCase{"Version1Nibble", header(0x11, 0x11, kTcp4Block), ProxyHeaderError::UnsupportedVersion},
        RefuseCase{"Version3Nibble", header(0x31, 0x11, kTcp4Block), ProxyHeaderError::UnsupportedVersion},
        RefuseCase{"Command2", header(0x22, 0x11, kTcp4Block), ProxyHeaderError::UnsupportedCommand},
        RefuseCase{"CommandF", header(0x2F, 0x11, kTcp4Block), ProxyHeaderError::UnsupportedCommand},
        RefuseCase{"UdpOverIpv4", header(0x21, 0x12, kTcp4Block), ProxyHeaderError::UnsupportedFamily},
        RefuseCase{"UdpOverIpv6", header(0x21, 0x22, kTcp6Block), ProxyHeaderError::UnsupportedFamily},
        RefuseCase{"UnixStream", header(0x21, 0x31, Bytes(216, 0)), ProxyHeaderError::UnsupportedFamily},
        RefuseCase{"FamilyUnknown", header(0x21, 0x41, kTcp4Block), ProxyHeaderError::UnsupportedFamily},
        // Too long is judged from the length field alone, before command and family.
        RefuseCase{"Length217", header(0x21, 0x11, 217, {}), ProxyHeaderError::TooLong},
        RefuseCase{"Length217BadCommand", header(0x2F, 0x99, 217, {}), ProxyHeaderError::TooLong},
        RefuseCase{"LengthMax", header(0x20, 0x00, 0xFFFF, {}), ProxyHeaderError::TooLong},
        RefuseCase{"Tcp4Block11", header(0x21, 0x11, Bytes(kTcp4Block.begin(), kTcp4Block.end() - 1)),
                   ProxyHeaderError::AddressTooShort},
        RefuseCase{"Tcp6Block35", header(0x21, 0x21, Bytes(kTcp6Block.begin(), kTcp6Block.end() - 1)),
                   ProxyHeaderError::AddressTooShort},
        RefuseCase{"Tcp6WithTcp4Block", header(0x21, 0x21, kTcp4Block), ProxyHeaderError::AddressTooShort},
        RefuseCase{"TenBytes", Bytes(kSig.begin(), kSig.begin() + 10), ProxyHeaderError::Truncated},
        RefuseCase{"Empty", Bytes{}, ProxyHeaderError::Truncated},
        RefuseCase{"BlockCutShort",
                   [] { auto b = header(0x21, 0x11, kTcp4Block); b.pop_back(); return b; }(),
                   ProxyHeaderError::Truncated}),
    [](const auto& info) { return std::string(info.param.name); });

// Reading as the accept task will: ask how many bytes are missing, read exactly that many,
// repeat. The header's bytes are read and not one byte of the ClientHello behind it.
TEST(ProxyHeaderReading, ReadsExactlyTheHeader) {
  // The block is 36 + 6 = 42 bytes, which makes a header of 58.
  const Bytes header_bytes = header(0x21, 0x21, concat(kTcp6Block, kNoopTlv));
  const Bytes wire = concat(header_bytes, tls_client_hello_start());
  Bytes received;
  int reads = 0;
  for (;;) {
    auto needed = proxy_header_bytes_needed(received);
    ASSERT_TRUE(needed.ok());
    if (*needed == 0) break;
    // Keeps the iterators on the next line inside wire; an answer that is too large ends the test
    // here instead of reading past the end.
    ASSERT_LE(received.size() + *needed, wire.size());
    received.insert(received.end(), wire.begin() + received.size(), wire.begin() + received.size() + *needed);
    // Bounds the loop, should the function keep asking for more.
    ASSERT_LT(++reads, 4);
  }
  // The first read takes the 16 fixed bytes, the second the 42 that their length field announces.
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(received, header_bytes);
  auto parsed = parse_proxy_header(received);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(address_and_port(*parsed->client), "2001:db8::1 50000");
}

// A refusal is known from the fixed 16 bytes: a too-long header's block is never requested.
TEST(ProxyHeaderReading, RefusesAfterFixedPartWithoutAskingForBlock) {
  const Bytes fixed = header(0x21, 0x11, 217, {});
  // Even at 15 bytes, with the high half of the length already there, the answer is still "one
  // more" and not a verdict.
  for (std::size_t n = 0; n < 16; ++n) {
    auto needed = proxy_header_bytes_needed(ByteView(fixed).first(n));
    ASSERT_TRUE(needed.ok()) << "judged after only " << n << " bytes";
    EXPECT_EQ(*needed, 16 - n);
  }
  // The sixteenth byte completes the length field, and 217 is over the limit of 216.
  auto needed = proxy_header_bytes_needed(fixed);
  ASSERT_FALSE(needed.ok());
  EXPECT_EQ(needed.error(), ProxyHeaderError::TooLong);
}

TEST(ProxyHeaderError, DisplaysExactlyItsText) {
  // Timeout and ReadError occur in no row of the refusal table; here only their wording is
  // checked.
  const std::pair<ProxyHeaderError, const char*> texts[] = {
      {ProxyHeaderError::NoSignature, "no PROXY protocol v2 signature"},
      {ProxyHeaderError::V1Header, "PROXY protocol v1 (text) header; only v2 is accepted"},
      {ProxyHeaderError::UnsupportedVersion, "unsupported PROXY protocol version"},
      {ProxyHeaderError::UnsupportedCommand, "unsupported PROXY protocol command"},
      {ProxyHeaderError::UnsupportedFamily, "unsupported PROXY protocol address family"},
      {ProxyHeaderError::TooLong, "PROXY protocol header too long"},
      {ProxyHeaderError::AddressTooShort, "PROXY protocol address block too short for its family"},
      {ProxyHeaderError::Truncated, "connection ended inside the PROXY protocol header"},
      {ProxyHeaderError::Timeout, "PROXY protocol header not received in time"},
      {ProxyHeaderError::ReadError, "read error in the PROXY protocol header"},
  };
  for (const auto& [error, text] : texts) {
    EXPECT_EQ(proxy_header_error_text(error), text);
    // The fmt formatter has to give the same words as the function.
    EXPECT_EQ(fmt::format("{}", error), text);
  }
}

}  // namespace
}  // namespace morvi::app
