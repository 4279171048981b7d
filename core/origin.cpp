#include "core/origin.hpp"

#include <array>
#include <cstdint>

#include "core/ip_address.hpp"
#include "core/uri.hpp"

namespace morvi::core {
namespace {

// The Unicode White_Space characters in UTF-8: a configured URL may be pasted with a
// no-break space or an ideographic space around it, and those are trimmed like ASCII ones.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Each pass removes one character from the front and starts the table again, until a pass finds
// none; the second loop does the same at the back. Whole UTF-8 sequences are matched, so a
// neighbouring character is not cut in half.
std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::string_view ws : kWhiteSpace) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        trimmed = true;
        break;
      }
    }
  }
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::string_view ws : kWhiteSpace) {
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Scheme {
  std::string name;
  std::uint16_t default_port;
};

// Lower-cases before comparing, so "WSS" yields the name "wss" and port 443. The name is kept
// because ws and http share port 80 but give different origins.
std::optional<Scheme> known_scheme(std::string_view scheme) {
  std::string name = to_lower_ascii(scheme);
  if (name == "ws" || name == "http") return Scheme{std::move(name), 80};
  if (name == "wss" || name == "https") return Scheme{std::move(name), 443};
  return std::nullopt;
}

// The value of a port text of digits; none when it is empty or above 65535.
std::optional<std::uint16_t> port_value(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value stays at or below 655359 and cannot wrap however long the
    // text is. Leading zeros add nothing: "0080" is 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string origin_text(std::string_view scheme, std::string_view host, std::uint16_t port) {
  std::string out;
  // The 9 is "://", ":" and up to five port digits: 3 + 1 + 5.
  out.reserve(scheme.size() + host.size() + 9);
  out.append(scheme).append("://").append(host).append(":").append(std::to_string(port));
  return out;
}

}  // namespace

std::optional<std::string> normalize_origin(std::string_view text) {
  const auto uri = parse_absolute_uri(trim_white_space(text));
  if (!uri) return std::nullopt;
  const auto scheme = known_scheme(uri->scheme);
  if (!scheme || !uri->authority) return std::nullopt;
  const std::string host = to_lower_ascii(uri->host);
  if (host.empty()) return std::nullopt;
  std::uint16_t port = scheme->default_port;
  if (uri->port) {
    if (auto explicit_port = port_value(*uri->port)) port = *explicit_port;
  }
  return origin_text(scheme->name, host, port);
}

std::optional<std::string> canonical_origin(std::string_view text) {
  text = trim_white_space(text);
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 0x7f) return std::nullopt;
  }
  const auto uri = parse_absolute_uri(text);
  if (!uri) return std::nullopt;
  const auto scheme = known_scheme(uri->scheme);
  if (!scheme) return std::nullopt;
  if (!uri->authority || uri->authority->empty() || uri->userinfo) return std::nullopt;

  std::string host = to_lower_ascii(uri->host);
  // Done before the address parse, so "192.0.2.1." is still read as IPv4. "example.com.." keeps
  // one dot and "." leaves nothing, so both fail below.
  if (host.ends_with('.')) host.pop_back();
  if (host.empty() || host.ends_with('.')) return std::nullopt;

  if (host.starts_with('[')) {
    // The URI reader accepted "[...]"; an IPvFuture literal is not an address we can use.
    const auto address = parse_ipv6(std::string_view(host).substr(1, host.size() - 2));
    if (!address) return std::nullopt;
    host = "[" + format_ipv6(*address) + "]";
  } else if (const auto address = parse_ipv4(host)) {
    host = format_ipv4(*address);
  }

  std::uint16_t port = scheme->default_port;
  if (uri->port && !uri->port->empty()) {
    const auto explicit_port = port_value(*uri->port);
    if (!explicit_port) return std::nullopt;
    port = *explicit_port;
  }
  return origin_text(scheme->name, host, port);
}

}  // namespace morvi::core
