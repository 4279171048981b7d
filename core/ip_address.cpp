/*
 * Converts IPv4 and IPv6 addresses between text and bytes in network order. Parsing accepts a text
 * only as a whole and gives nullopt on the first fault. The IPv6 parser collects 16-bit groups,
 * hands a dotted tail to the IPv4 parser and expands "::" at the end. Formatting goes the other
 * way and writes one fixed spelling for each address, so different spellings of one address come
 * out the same.
 */
#include "core/ip_address.hpp"

#include <array>
#include <cstdint>

#include "base/ascii.hpp"

namespace morvi::core {
namespace {


// Returns -1 for a character that is not a hex digit, so one call serves as both test and
// conversion.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::size_t kIpv6Groups = 8;

}  // namespace

std::optional<Ipv4Octets> parse_ipv4(std::string_view text) {
  Ipv4Octets out{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < out.size(); ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Stops after three digits. A fourth is then caught as a missing dot or as leftover text:
    // "1.2.3.1000" reads 100 and fails the final length check.
    while (pos < text.size() && is_ascii_digit(text[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255) return std::nullopt;
    if (digits > 1 && text[start] == '0') return std::nullopt;  // Octal-looking parts are ambiguous.
    out[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::optional<Ipv6Octets> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, kIpv6Groups> groups{};
  std::size_t count = 0;            // groups written so far
  std::optional<std::size_t> gap;   // index in `groups` where "::" stands
  std::size_t pos = 0;

  if (text.starts_with("::")) {
    gap = 0;
    pos = 2;
    // "::" alone is the all-zero address; the loop below would refuse it for lacking a group.
    if (pos == text.size()) return Ipv6Octets{};
  } else if (text.starts_with(":")) {
    return std::nullopt;  // A single leading colon.
  }

  while (true) {
    // One group (or the embedded IPv4 tail) starts at `pos`.
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && hex_value(text[pos]) >= 0 && pos - start < 4) {
      value = value * 16 + static_cast<unsigned>(hex_value(text[pos]));
      ++pos;
    }
    if (pos < text.size() && text[pos] == '.') {
      // Dotted IPv4 tail: it takes two groups and must end the text.
      if (count + 2 > kIpv6Groups) return std::nullopt;
      auto v4 = parse_ipv4(text.substr(start));
      if (!v4) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
      groups[count++] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
      pos = text.size();
      break;
    }
    // No digits here means an empty group, as in "1:::2"; a full array means a ninth group.
    if (pos == start || count == kIpv6Groups) return std::nullopt;
    groups[count++] = static_cast<std::uint16_t>(value);
    if (pos == text.size()) break;
    if (text[pos] != ':') return std::nullopt;  // A fifth hex digit or a stray character.
    ++pos;
    if (pos < text.size() && text[pos] == ':') {
      if (gap) return std::nullopt;  // A second "::".
      // The gap is the number of groups already read, so "1::2" records 1.
      gap = count;
      ++pos;
      if (pos == text.size()) break;
    } else if (pos == text.size()) {
      return std::nullopt;  // A single trailing colon.
    }
  }

  if (gap) {
    if (count >= kIpv6Groups) return std::nullopt;  // "::" must stand for at least one group.
    const std::size_t tail = count - *gap;
    const std::size_t shift = kIpv6Groups - count;
    // Moves the groups after the gap to the end. "1:2::3" has count 3 and gap 2, so the 3 moves
    // from index 2 to 7 and indexes 2 to 6 become zero. Copying from the back keeps overlapping
    // groups from being overwritten before they are moved.
    for (std::size_t i = 0; i < tail; ++i) {
      groups[kIpv6Groups - 1 - i] = groups[count - 1 - i];
    }
    // This also clears the old copies of the moved groups, so it has to come after the move.
    for (std::size_t i = 0; i < shift; ++i) groups[*gap + i] = 0;
  } else if (count != kIpv6Groups) {
    return std::nullopt;
  }

  Ipv6Octets out{};
  for (std::size_t i = 0; i < kIpv6Groups; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return out;
}

std::string format_ipv4(const Ipv4Octets& address) {
  std::string out;
  out.reserve(15);
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(address[i]);
  }
  return out;
}

std::string format_ipv6(const Ipv6Octets& address) {
  std::array<unsigned, kIpv6Groups> groups{};
  for (std::size_t i = 0; i < kIpv6Groups; ++i) {
    groups[i] = (static_cast<unsigned>(address[2 * i]) << 8) | address[2 * i + 1];
  }

  // Only the ::ffff:0:0/96 form is written with a dotted tail; any other address stays in hex
  // groups.
  const bool ipv4_mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                           groups[4] == 0 && groups[5] == 0xffff;
  if (ipv4_mapped) {
    return "::ffff:" + format_ipv4(Ipv4Octets{address[12], address[13], address[14], address[15]});
  }

  // The longest run of zero groups; only a run of two or more is compressed (RFC 5952 4.2.2).
  std::size_t best_start = kIpv6Groups;
  std::size_t best_len = 0;
  for (std::size_t i = 0; i < kIpv6Groups;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < kIpv6Groups && groups[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // kIpv6Groups means no run, since the index in the output loop never reaches it.
  if (best_len < 2) best_start = kIpv6Groups;

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Eight groups of four digits and seven colons make 39.
  out.reserve(39);
  for (std::size_t i = 0; i < kIpv6Groups;) {
    if (i == best_start) {
      out += "::";
      i += best_len;
      continue;
    }
    // After "::" the separator is already there, and a second colon would spoil the text.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    const unsigned g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (g >> shift) & 0xf;
      // Skips leading zeros but always writes the last digit, so 0x0db8 gives "db8" and a lone
      // zero group gives "0".
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kDigits[nibble]);
        started = true;
      }
    }
    ++i;
  }
  return out;
}

}  // namespace morvi::core
