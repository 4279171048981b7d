#pragma once
// The traffic source of a connection: the unit of fair sharing of the bounded tables and of
// load shedding. A keyed digest of the client's IPv4 address or IPv6 /48, so the address
// itself never appears; tag 0 when the connection is accounted to no source.

#include <cstdint>
#include <optional>

#include "base/blake3_hash.hpp"
#include "base/bytes.hpp"
#include "base/tcp_endpoint.hpp"

namespace morvi::sessions {

struct SourceKey {
  static constexpr std::uint8_t kNoSource = 0;
  static constexpr std::uint8_t kKeyed = 1;

  std::uint8_t tag = kNoSource;
  // Meaningful only with tag 1; all zero for tag 0.
  ByteArray<32> digest{};

  friend bool operator==(const SourceKey&, const SourceKey&) = default;
};

// The source digest of one address under the limiter's key: "s" and the four bytes of an
// IPv4 address (IPv4-mapped IPv6 included), or "S" and the first six bytes of any other
// IPv6 address. The port never enters.
SourceKey source_key_for_ip(const IpAddress& address, const Blake3Key& key);

// The SourceKey of one connection: the PROXY client address when proxy_protocol is on and
// one was handed over; else tag 0 when max_per_ip is 0; else the socket peer's address.
SourceKey source_key_for_addr(const TcpEndpoint& peer, const std::optional<IpAddress>& proxy_addr,
                              std::uint64_t max_per_ip, bool proxy_protocol, const Blake3Key& key);

}  // namespace morvi::sessions
