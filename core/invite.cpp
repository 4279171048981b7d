/*
 * Validates relay addresses and writes them into invite links. An address is cut at the first
 * slash after its scheme into authority and path, and the authority is cut again into host and
 * port, with brackets marking IPv6. Link building runs this validation first, then brings the pin
 * to its canonical form, and percent-encodes the address last.
 */
#include "core/invite.hpp"

#include <cstdint>

#include "base/ascii.hpp"
#include "core/ip_address.hpp"
#include "core/origin.hpp"
#include "core/relay_pin.hpp"

namespace morvi::core {
namespace {

constexpr std::string_view kWssPrefix = "wss://";
constexpr std::string_view kLinkPrefix = "morvi://relay?u=";
constexpr std::string_view kPinParameter = "&pin=";
constexpr std::size_t kMaxDnsNameBytes = 253;
constexpr std::size_t kMaxDnsLabelBytes = 63;
constexpr std::size_t kMaxIpv4TextBytes = 15;


bool valid_dns_name(std::string_view host) {
  if (host.size() > kMaxDnsNameBytes) return false;
  std::string_view last_label;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    // An empty label covers an empty name, a leading dot, two dots in a row and also a trailing
    // dot, so "example.com." is refused.
    if (label.empty() || label.size() > kMaxDnsLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-') return false;
    }
    last_label = label;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // An all-digit top label would make the name look like a (malformed) IPv4 address.
  for (char c : last_label) {
    if (!is_ascii_digit(c)) return true;
  }
  return false;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  // Text made only of digits and dots is judged as IPv4 and never falls through to the DNS rules,
  // so "1.2.3" is refused.
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) {
    return host.size() <= kMaxIpv4TextBytes && parse_ipv4(host).has_value();
  }
  return valid_dns_name(host);
}

bool valid_port(std::string_view port) {
  // Five digits at most keep the sum below 100000, so it cannot overflow. Refusing a leading zero
  // also rules out port 0.
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// '?' and '#' are missing, which is what keeps queries and fragments out. '%' is missing because
// valid_path checks it together with its two hex digits.
bool valid_path_char(char c) {
  if (is_ascii_alpha(c) || is_ascii_digit(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case '-': case '.': case '/': case ':': case ';': case '=': case '_':
    case '~': case '@':
      return true;
    default:
      return false;
  }
}

bool valid_path(std::string_view path) {
  // Needs a non-empty path; the caller passes the text from the slash onward.
  if (path.front() != '/') return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      // Both digits must lie inside the text: in "/%4" the '%' is at 1 and 1 + 2 reaches the size
      // 3, so it fails.
      if (i + 2 >= path.size() || !is_ascii_hex(path[i + 1]) || !is_ascii_hex(path[i + 2])) return false;
      i += 2;
    } else if (!valid_path_char(path[i])) {
      return false;
    }
  }
  return true;
}

bool valid_authority(std::string_view authority) {
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:443" the bracket closes at 4, so three characters from index 1 give "::1" and the
    // rest is ":443".
    if (!parse_ipv6(authority.substr(1, close - 1))) return false;
    const std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && valid_port(rest.substr(1));
  }
  // Splitting at the first colon also refuses IPv6 without brackets: "fe80::1" leaves ":1" as the
  // port, which is not all digits.
  const auto colon = authority.find(':');
  if (!valid_host(authority.substr(0, colon))) return false;
  return colon == std::string_view::npos || valid_port(authority.substr(colon + 1));
}

bool is_unreserved(std::uint8_t c) {
  return is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

}  // namespace

Result<void, InviteError> validate_relay_address(std::string_view address) {
  if (address.size() > kMaxInviteBytes) return fail(InviteError::TooLong);
  if (!address.starts_with(kWssPrefix)) return fail(InviteError::InvalidAddress);
  const std::string_view rest = address.substr(kWssPrefix.size());
  const auto slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest as the authority.
  if (!valid_authority(rest.substr(0, slash))) return fail(InviteError::InvalidAddress);
  if (slash != std::string_view::npos && !valid_path(rest.substr(slash))) {
    return fail(InviteError::InvalidAddress);
  }
  if (!canonical_origin(address)) return fail(InviteError::InvalidAddress);
  return {};
}

std::optional<std::string> relay_address_host(std::string_view host) {
  std::string_view inner = host;
  if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
  // IPv6 is tried first so that bare and bracketed forms both come out bracketed, with the inner
  // text kept as written.
  if (parse_ipv6(inner)) return "[" + std::string(inner) + "]";
  if (inner.size() != host.size()) return std::nullopt;  // brackets around something else
  if (valid_host(host)) return std::string(host);
  return std::nullopt;
}

Result<std::string, InviteError> build_invite_link(std::string_view address, std::string_view pin) {
  MORVI_TRY(validate_relay_address(address));
  auto canonical_pin = canonical_pin_text(pin);
  if (!canonical_pin) return fail(InviteError::InvalidPin);

  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string link;
  // Room for the worst case, in which each address byte becomes three.
  link.reserve(kLinkPrefix.size() + 3 * address.size() + kPinParameter.size() + canonical_pin->size());
  link.append(kLinkPrefix);
  for (char ch : address) {
    const auto c = static_cast<std::uint8_t>(ch);
    if (is_unreserved(c)) {
      link.push_back(ch);
    } else {
      // A '%' already in the path is encoded too, so "%20" becomes "%2520" and decoding once gives
      // back the exact address.
      link.push_back('%');
      link.push_back(kHexDigits[c >> 4]);
      link.push_back(kHexDigits[c & 0x0f]);
    }
  }
  link.append(kPinParameter).append(*canonical_pin);
  if (link.size() > kMaxInviteBytes) return fail(InviteError::TooLong);
  return link;
}

}  // namespace morvi::core
