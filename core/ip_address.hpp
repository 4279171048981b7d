#pragma once
// Textual IPv4 and IPv6 addresses, read and written in their standard forms without the C
// library: inet_ntop prints IPv4-compatible addresses ("::1.2.3.4") where the compressed
// hexadecimal form is wanted, and inet_pton's leniency differs between platforms.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace morvi::core {

using Ipv4Octets = ByteArray<4>;
using Ipv6Octets = ByteArray<16>;

// Strict dotted decimal: four decimal parts 0..255, each one to three digits without a
// leading zero ("0" itself is fine). None for anything else ("1.2.3", "01.2.3.4", "0x7f.0.0.1").
std::optional<Ipv4Octets> parse_ipv4(std::string_view text);

// An IPv6 address as RFC 4291 section 2.2 writes it: eight groups of one to four hex digits,
// at most one "::", and optionally a dotted-decimal IPv4 address in the last 32 bits. No
// brackets, no zone index. None for anything else.
std::optional<Ipv6Octets> parse_ipv6(std::string_view text);

// "a.b.c.d".
std::string format_ipv4(const Ipv4Octets& address);

// The RFC 5952 form: lower-case hex without leading zeros, the longest run of two or more
// zero groups (the first of equal runs) written as "::", a lone zero group left as "0".
// IPv4-mapped addresses are written "::ffff:a.b.c.d"; every other address is all hex.
std::string format_ipv6(const Ipv6Octets& address);

}  // namespace morvi::core
