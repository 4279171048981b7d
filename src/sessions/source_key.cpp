/*
 * Builds a short input of one marker byte and the address bytes, then hashes it under the caller's
 * key; equal sources compare equal only when both were made with the same key.
 */
#include "sessions/source_key.hpp"

#include <algorithm>

namespace morvi::sessions {
namespace {

constexpr std::uint8_t kIpv4Marker = 's';
constexpr std::uint8_t kIpv6Marker = 'S';
constexpr std::size_t kIpv6SourcePrefixBytes = 6;  // one /48 is one source

}  // namespace

SourceKey source_key_for_ip(const IpAddress& address, const Blake3Key& key) {
  ByteArray<1 + kIpv6SourcePrefixBytes> input{};
  std::size_t length = 0;
  // is_v4() is tested first because to_v6() throws on an IPv4 address. A mapped address joins the
  // IPv4 branch, so a client has one key whichever form the socket reports.
  if (address.is_v4() || address.to_v6().is_v4_mapped()) {
    const auto v4 = address.is_v4()
                        ? address.to_v4().to_bytes()
                        : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_bytes();
    input[0] = kIpv4Marker;
    std::copy(v4.begin(), v4.end(), input.begin() + 1);
    length = 1 + v4.size();
  } else {
    const auto v6 = address.to_v6().to_bytes();
    input[0] = kIpv6Marker;
    std::copy_n(v6.begin(), kIpv6SourcePrefixBytes, input.begin() + 1);
    length = 1 + kIpv6SourcePrefixBytes;
  }
  // Only the filled part is hashed: 5 bytes for IPv4, 7 for IPv6.
  return SourceKey{SourceKey::kKeyed, blake3_keyed(key, ByteView(input).first(length))};
}

SourceKey source_key_for_addr(const TcpEndpoint& peer, const std::optional<IpAddress>& proxy_addr,
                              std::uint64_t max_per_ip, bool proxy_protocol, const Blake3Key& key) {
  if (proxy_protocol && proxy_addr.has_value()) return source_key_for_ip(*proxy_addr, key);
  if (max_per_ip == 0) return SourceKey{};
  return source_key_for_ip(peer.address(), key);
}

}  // namespace morvi::sessions
