// Temporary stand-in for core/origin.cpp so that this library links until the shared core's
// own implementation is merged; delete this file then.
#include <cctype>
#include <cstdint>
#include <string>

#include "core/origin.hpp"

namespace morvi::core {

std::optional<std::string> normalize_origin(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme(text.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::uint16_t default_port = 0;
  if (scheme == "ws" || scheme == "http") default_port = 80;
  else if (scheme == "wss" || scheme == "https") default_port = 443;
  else return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host, which keeps the colons of an IPv6 address apart from the
    // one before the port.
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  std::uint32_t port_value = default_port;
  if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos &&
      std::stoul(std::string(port)) <= 65535) {
    port_value = static_cast<std::uint32_t>(std::stoul(std::string(port)));
  }
  std::string out = scheme + "://";
  for (char c : host) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out + ":" + std::to_string(port_value);
}

}  // namespace morvi::core
