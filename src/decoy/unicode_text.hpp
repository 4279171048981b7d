#pragma once
// Small UTF-8 helpers for the decoy's text handling: request heads, request paths and host
// names arrive as octets, and the checks on them are defined on Unicode code points.

#include <cstdint>
#include <optional>
#include <string_view>

namespace morvi::decoy {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes the code point starting at `pos`, advancing `pos` past it; none (and `pos`
// unchanged) when the octets there are not a well-formed sequence.
std::optional<char32_t> decode_utf8_at(std::string_view text, std::size_t& pos);

// The White_Space property of Unicode.
bool is_unicode_whitespace(char32_t c);

// `text` without Unicode white space at either end. Octets that do not decode are kept.
std::string_view trim_unicode_whitespace(std::string_view text);

// ASCII-only case-insensitive equality (other octets compare exactly).
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace morvi::decoy
