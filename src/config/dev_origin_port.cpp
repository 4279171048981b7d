/*
 * Cuts the authority out of the trimmed origin, takes what follows its port colon and checks it
 * digit by digit; text in which no port can be located counts as valid.
 */
#include "config/dev_origin_port.hpp"

#include <cstdint>

#include "config/unicode_space.hpp"

namespace morvi::config {

bool dev_origin_port_is_valid(std::string_view origin) {
  std::string_view text = trim_unicode_space(origin);
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return true;
  std::string_view authority = text.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return true;
    const auto rest = authority.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return true;
    port = rest.substr(1);
  } else {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return true;
    port = authority.substr(colon + 1);
  }

  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so the next step reaches at most 65535 * 10 + 9 and a long run of
    // digits cannot wrap value.
    if (value > 65535) return false;
  }
  return true;
}

}  // namespace morvi::config
