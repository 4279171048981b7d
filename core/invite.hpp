#pragma once
// The invite link that hands a relay to users:
// "morvi://relay?u=" + the percent-encoded wss:// address + "&pin=" + the canonical pin.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/invite_error.hpp"

namespace morvi::core {

// Longest invite link, and therefore longest relay address, in bytes.
inline constexpr std::size_t kMaxInviteBytes = 2048;

// Checks that `address` is a wss:// URL a client can dial: "wss://", a DNS name, a
// dotted-decimal IPv4 address or a bracketed IPv6 address, an optional port 1..65535 without
// leading zeros, and an optional path of plain URL characters (no query, no fragment).
// TooLong for a text over kMaxInviteBytes (tested first); InvalidAddress for every other fault.
Result<void, InviteError> validate_relay_address(std::string_view address);

// The form a host name takes in a relay address: a DNS name or a dotted-decimal IPv4 address
// as it is, an IPv6 address (bare or in brackets) in brackets. None for any other text (one
// holding a path, a port, a space or a non-ASCII name), which no relay address can carry.
std::optional<std::string> relay_address_host(std::string_view host);

// The invite link for a relay address and pin text. The address's errors as above;
// InvalidPin when the pin does not parse; TooLong when the finished link exceeds
// kMaxInviteBytes. The address is encoded byte for byte as given; the pin is written in
// lower case.
Result<std::string, InviteError> build_invite_link(std::string_view address, std::string_view pin);

}  // namespace morvi::core
