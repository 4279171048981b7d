#include "app/proxy_header.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/ip/tcp.hpp>

namespace morvi::app {
namespace {

constexpr std::array<std::uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";

constexpr std::uint8_t kVersion2 = 2;
constexpr std::uint8_t kCommandLocal = 0;
constexpr std::uint8_t kCommandProxy = 1;

constexpr std::uint8_t kFamilyUnspecified = 0x00;
constexpr std::uint8_t kFamilyTcp4 = 0x11;
constexpr std::uint8_t kFamilyTcp6 = 0x21;
// Source address, destination address, source port, destination port.
constexpr std::size_t kTcp4BlockMin = 4 + 4 + 2 + 2;
constexpr std::size_t kTcp6BlockMin = 16 + 16 + 2 + 2;

enum class AddressKind { None, V4, V6 };

struct FixedPart {
  std::size_t block_length;
  AddressKind kind;
};

// The checks of the fixed 16 bytes, in the order that decides which error a header with
// several faults gets.
Result<FixedPart, ProxyHeaderError> check_fixed_part(ByteView fixed) {
  if (!std::equal(kSignature.begin(), kSignature.end(), fixed.begin())) {
    if (as_text(fixed.first(kV1Prefix.size())) == kV1Prefix) return fail(ProxyHeaderError::V1Header);
    return fail(ProxyHeaderError::NoSignature);
  }
  const std::uint8_t version = fixed[12] >> 4;
  const std::uint8_t command = fixed[12] & 0x0F;
  if (version != kVersion2) return fail(ProxyHeaderError::UnsupportedVersion);

  const std::size_t length = (std::size_t{fixed[14]} << 8) | fixed[15];
  if (length > kProxyHeaderMaxBlock) return fail(ProxyHeaderError::TooLong);

  if (command == kCommandLocal) return FixedPart{length, AddressKind::None};
  if (command != kCommandProxy) return fail(ProxyHeaderError::UnsupportedCommand);

  switch (fixed[13]) {
    case kFamilyUnspecified:
      return FixedPart{length, AddressKind::None};
    case kFamilyTcp4:
      if (length < kTcp4BlockMin) return fail(ProxyHeaderError::AddressTooShort);
      return FixedPart{length, AddressKind::V4};
    case kFamilyTcp6:
      if (length < kTcp6BlockMin) return fail(ProxyHeaderError::AddressTooShort);
      return FixedPart{length, AddressKind::V6};
    default:
      return fail(ProxyHeaderError::UnsupportedFamily);
  }
}

}  // namespace

std::string_view proxy_header_error_text(ProxyHeaderError error) {
  switch (error) {
    case ProxyHeaderError::NoSignature: return "no PROXY protocol v2 signature";
    case ProxyHeaderError::V1Header: return "PROXY protocol v1 (text) header; only v2 is accepted";
    case ProxyHeaderError::UnsupportedVersion: return "unsupported PROXY protocol version";
    case ProxyHeaderError::UnsupportedCommand: return "unsupported PROXY protocol command";
    case ProxyHeaderError::UnsupportedFamily: return "unsupported PROXY protocol address family";
    case ProxyHeaderError::TooLong: return "PROXY protocol header too long";
    case ProxyHeaderError::AddressTooShort: return "PROXY protocol address block too short for its family";
    case ProxyHeaderError::Truncated: return "connection ended inside the PROXY protocol header";
    case ProxyHeaderError::Timeout: return "PROXY protocol header not received in time";
    case ProxyHeaderError::ReadError: return "read error in the PROXY protocol header";
  }
  return "unknown PROXY protocol error";
}

Result<std::size_t, ProxyHeaderError> proxy_header_bytes_needed(ByteView received) {
  if (received.size() < kProxyHeaderFixedSize) return kProxyHeaderFixedSize - received.size();
  auto fixed = check_fixed_part(received.first(kProxyHeaderFixedSize));
  if (!fixed) return fail(fixed.error());
  const std::size_t total = kProxyHeaderFixedSize + fixed->block_length;
  return received.size() >= total ? 0 : total - received.size();
}

Result<ProxyHeader, ProxyHeaderError> parse_proxy_header(ByteView bytes) {
  if (bytes.size() < kProxyHeaderFixedSize) return fail(ProxyHeaderError::Truncated);
  auto fixed = check_fixed_part(bytes.first(kProxyHeaderFixedSize));
  if (!fixed) return fail(fixed.error());
  const std::size_t total = kProxyHeaderFixedSize + fixed->block_length;
  if (bytes.size() < total) return fail(ProxyHeaderError::Truncated);

  const ByteView block = bytes.subspan(kProxyHeaderFixedSize, fixed->block_length);
  ProxyHeader header;
  header.size = total;
  // The source port follows both addresses.
  const auto port_at = [&](std::size_t at) { return static_cast<std::uint16_t>((block[at] << 8) | block[at + 1]); };
  if (fixed->kind == AddressKind::V4) {
    boost::asio::ip::address_v4::bytes_type raw{};
    std::copy_n(block.begin(), raw.size(), raw.begin());
    header.client = TcpEndpoint(boost::asio::ip::address_v4(raw), port_at(2 * raw.size()));
  } else if (fixed->kind == AddressKind::V6) {
    boost::asio::ip::address_v6::bytes_type raw{};
    std::copy_n(block.begin(), raw.size(), raw.begin());
    header.client = TcpEndpoint(boost::asio::ip::address_v6(raw), port_at(2 * raw.size()));
  }
  return header;
}

}  // namespace morvi::app
