#pragma once
// Lower-case hexadecimal, the form of every fixed-size binary value in JSON and logs.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace morvi {

std::string to_hex(ByteView bytes);

// Accepts upper- and lower-case digits; none for an odd length or a non-hex character.
std::optional<Bytes> from_hex(std::string_view text);

// Decodes exactly N bytes (2N characters); none otherwise.
template <std::size_t N>
std::optional<ByteArray<N>> from_hex_fixed(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto bytes = from_hex(text);
  if (!bytes) return std::nullopt;
  ByteArray<N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

}  // namespace morvi
