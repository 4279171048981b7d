/*
 * Finds and trims Unicode white space in UTF-8 text without copying. Both public functions decode
 * one code point at a time and test it; trimming also walks backwards, looking for the first byte
 * of the code point that ends there. The trimmed result is a view into the argument's text and
 * must not outlive it.
 */
#include "config/unicode_space.hpp"

#include <cstdint>

namespace morvi::config {
namespace {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the code point at `pos`; `length` gets its byte count (1 for an invalid byte, which
// then decodes as U+FFFD, never a space).
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  // char may be signed, and a negative value would pass the ASCII test below; the cast prevents
  // that.
  const auto b0 = static_cast<std::uint8_t>(text[pos]);
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) { need = 1; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { need = 2; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { need = 3; cp = b0 & 0x07; }
  else return 0xFFFD;
  if (pos + need >= text.size()) return 0xFFFD;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<std::uint8_t>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `length` stays 1 until the continuation bytes are verified, so a broken sequence is stepped
  // over one byte at a time. E3 80 80 decodes to U+3000 with length 3.
  length = need + 1;
  return cp;
}

// Byte length of the white-space code point that ends at `end` (exclusive), or 0.
std::size_t space_ending_at(std::string_view text, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const std::size_t start = end - len;
    if ((static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) continue;
    std::size_t decoded = 0;
    const char32_t cp = decode_at(text, start, decoded);
    // The decoded length must reach exactly to `end`: with a space followed by a stray 0x80, the
    // space decodes to 1 byte, not 2, so nothing is trimmed.
    return decoded == len && is_white_space(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t length = space_ending_at(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

bool contains_unicode_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 0;
    if (is_white_space(decode_at(text, pos, length))) return true;
    pos += length;
  }
  return false;
}

}  // namespace morvi::config
