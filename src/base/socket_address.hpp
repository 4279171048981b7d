#pragma once
// An IP socket address written the way operators write one: "IPv4:port" or "[IPv6]:port".
// Host names are not addresses; resolving them is never this type's business.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvi {

class SocketAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  // 0.0.0.0:0.
  SocketAddress() = default;
  static SocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static SocketAddress v6(std::array<std::uint8_t, 16> bytes, std::uint16_t port);

  // Input: "a.b.c.d:port" (dotted decimal, no leading zeros) or "[ipv6]:port" (no scope id);
  // the port is 1 to 5 decimal digits up to 65535. None for anything else, host names included.
  static std::optional<SocketAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  std::uint16_t port() const { return port_; }
  // The address bytes: the first 4 for IPv4, all 16 for IPv6.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  // "127.0.0.1:8443" or "[::1]:8443", IPv6 in its compressed lower-case form.
  std::string to_string() const;
  // The address without the port (IPv6 without brackets).
  std::string ip_string() const;

  bool operator==(const SocketAddress&) const = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};
  std::uint16_t port_ = 0;
};

// Whole-text IP address checks (no port, no brackets), as inet_pton reads them.
bool parses_as_ipv4(std::string_view text);
bool parses_as_ipv6(std::string_view text);

}  // namespace morvi
