/*
 * Converts between "address:port" text and a family, bytes and port value, leaving the address
 * grammar to inet_pton and inet_ntop. parse chooses the family by a leading bracket, sends the
 * address part through pton and the rest through parse_port, then builds the result with v4 or v6.
 * Both families share one 16-byte array in network order, so family_ decides how the bytes are
 * read back.
 */
#include "base/socket_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace morvi {
namespace {

// inet_pton needs a NUL-terminated copy; anything longer than the longest address text is
// refused before copying.
constexpr std::size_t kMaxAddressText = INET6_ADDRSTRLEN;

bool pton(int family, std::string_view text, void* out) {
  if (text.empty() || text.size() >= kMaxAddressText) return false;
  char buffer[kMaxAddressText] = {};
  std::memcpy(buffer, text.data(), text.size());
  return inet_pton(family, buffer, out) == 1;
}

// Five digits give at most 99999, so the 32-bit sum cannot wrap before the range check. "65536"
// fails that check, while "00080" passes as 80.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddress out;
  out.family_ = Family::V4;
  // The other 12 bytes stay zero; the defaulted equality compares the whole array and relies on
  // that.
  std::memcpy(out.bytes_.data(), octets.data(), 4);
  out.port_ = port;
  return out;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> bytes, std::uint16_t port) {
  SocketAddress out;
  out.family_ = Family::V6;
  out.bytes_ = bytes;
  out.port_ = port;
  return out;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // In "[::1]:8443" the bracket closes at 4, so the address is the 3 characters from 1 and the
    // port starts at 6. "[::1]" alone is refused here.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::array<std::uint8_t, 16> bytes{};
    if (!pton(AF_INET6, text.substr(1, close - 1), bytes.data())) return std::nullopt;
    const auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    return v6(bytes, *port);
  }
  // Unbracketed IPv6 such as "::1:80" splits into "::1" and "80", and the IPv4 check then refuses
  // "::1".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::array<std::uint8_t, 4> octets{};
  if (!pton(AF_INET, text.substr(0, colon), octets.data())) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return v4(octets, *port);
}

std::string SocketAddress::ip_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buffer, sizeof buffer);
  return buffer;
}

std::string SocketAddress::to_string() const {
  const std::string port = std::to_string(port_);
  if (is_v4()) return ip_string() + ":" + port;
  return "[" + ip_string() + "]:" + port;
}

bool parses_as_ipv4(std::string_view text) {
  unsigned char out[4];
  return pton(AF_INET, text, out);
}

bool parses_as_ipv6(std::string_view text) {
  unsigned char out[16];
  return pton(AF_INET6, text, out);
}

}  // namespace morvi
