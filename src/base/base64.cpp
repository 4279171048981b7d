#include "base/base64.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace morvi {

std::string base64_encode(ByteView bytes) {
  const std::size_t length = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(length, '\0');
  sodium_bin2base64(out.data(), length, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(length - 1);  // drop the terminating NUL
  return out;
}

namespace {

constexpr std::uint8_t kNotBase64 = 0xFF;

// The value of each character of the standard alphabet; kNotBase64 for every other byte.
constexpr std::array<std::uint8_t, 256> decoding_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotBase64);
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecoding = decoding_table();

}  // namespace

// Table-driven: the keys it decodes are public (a 1184-byte ML-KEM key arrives in every
// publish), so it need not run in constant time like libsodium's decoder, only be as strict.
std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const auto c = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
    const bool last = at + 4 == text.size();
    // Padding only at the end of the last group, after at least two characters.
    const int padding = last && c(3) == '=' ? (c(2) == '=' ? 2 : 1) : 0;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4 - static_cast<std::size_t>(padding); ++i) {
      const std::uint8_t value = kDecoding[c(i)];
      if (value == kNotBase64) return std::nullopt;
      group = (group << 6) | value;
    }
    if (padding == 2) {
      if ((group & 0x0F) != 0) return std::nullopt;  // bits that no byte carries
      out.push_back(static_cast<std::uint8_t>(group >> 4));
    } else if (padding == 1) {
      if ((group & 0x03) != 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(group >> 10));
      out.push_back(static_cast<std::uint8_t>(group >> 2));
    } else {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
    }
  }
  return out;
}

}  // namespace morvi
