// libFuzzer target for the shared core's text readers: origins, the URI reader, IP address
// forms, relay pins and relay addresses. Besides surviving any input it checks that each
// canonical form is a fixed point of its own function.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/invite.hpp"
#include "core/ip_address.hpp"
#include "core/origin.hpp"
#include "core/relay_pin.hpp"
#include "core/uri.hpp"

using namespace morvi::core;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)parse_absolute_uri(text);

  if (const auto lenient = normalize_origin(text)) {
    require(normalize_origin(*lenient) == lenient);
  }
  if (const auto strict = canonical_origin(text)) {
    require(canonical_origin(*strict) == strict);
    require(normalize_origin(*strict) == strict);
  }

  if (const auto v6 = parse_ipv6(text)) {
    require(parse_ipv6(format_ipv6(*v6)) == v6);
  }
  if (const auto v4 = parse_ipv4(text)) {
    require(format_ipv4(*v4) == text);
  }

  if (const auto digest = parse_relay_pin(text)) {
    const auto canonical = canonical_pin_text(text);
    require(canonical.ok());
    const auto again = parse_relay_pin(*canonical);
    require(again.ok() && *again == *digest);
  } else {
    require(!canonical_pin_text(text).ok());
  }

  const auto address = validate_relay_address(text);
  if (address.ok()) require(canonical_origin(text).has_value());
  const auto link = build_invite_link(text, "rk:1:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  if (link.ok()) require(address.ok() && link->size() <= kMaxInviteBytes);
  return 0;
}
