#pragma once

// Character classes of the ASCII grammars read here (URIs, invites, addresses, JSON, hex). The
// <cctype> functions depend on the locale and take int, which a negative char would misuse.
namespace morvi {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace morvi
